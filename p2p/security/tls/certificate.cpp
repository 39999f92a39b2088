/*
 * Makes and checks self-signed X.509 certificates whose libp2p extension binds a host key to the
 * certificate's own key. Generation creates a fresh key pair, fills in the fields, has the host
 * key sign the public key info, and self-signs last so that the signature covers all of it.
 * Verification parses the certificate, checks dates and self-signature, finds the extension and
 * then checks the host key's signature over the re-encoded key info. Both directions share the DER
 * tags, spkiDer and signatureMessage, so a change to any of these alters what is written and what
 * is accepted.
 */
#include "p2p/security/tls/certificate.hpp"

#include "p2p/crypto/private_key.hpp"
#include "p2p/crypto/public_key.hpp"
#include "p2p/security/tls/errors.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace p2p::tls {

namespace {

// ---- DER for SignedKey -------------------------------------------------------------------

constexpr uint8_t tagSequence = 0x30;
constexpr uint8_t tagOctetString = 0x04;

// Lengths below 0x80 take one byte. Longer ones take 0x80 plus the byte count, then the length in
// big-endian order: 300 is 0x012C and becomes 82 01 2C.
void appendLength(std::vector<uint8_t>& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    uint8_t bytes[sizeof(size_t)];
    size_t n = 0;
    // Collects the low byte first and stops at zero, so the reversed output has no leading zero
    // byte, which readTlv would refuse.
    for (size_t v = length; v != 0; v >>= 8) bytes[n++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n > 0) out.push_back(bytes[--n]);
}

void appendTlv(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> value) {
    out.push_back(tag);
    appendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

// Reads one tag-length-value with the given tag from the front of `in`, in strict DER:
// definite, minimally encoded length that fits what is left.
bool readTlv(std::span<const uint8_t>& in, uint8_t tag, std::span<const uint8_t>& value) {
    // `in` and `value` change only on success; a failed call leaves both as they were.
    if (in.size() < 2 || in[0] != tag) return false;
    size_t pos = 2;
    size_t length = in[1];
    if (length & 0x80) {
        size_t count = length & 0x7f;
        // 0x80 is BER's indefinite length; more than 4 length bytes cannot fit a certificate.
        if (count == 0 || count > 4 || in.size() < 2 + count) return false;
        if (in[2] == 0) return false;  // leading zero: not minimal
        length = 0;
        // The bytes 82 01 2C give 300, while 81 05 gives 5 and is refused below, as 5 has a
        // one-byte form.
        for (size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
        if (length < 0x80) return false;  // fits the short form: not minimal
        pos += count;
    }
    // pos never exceeds in.size() here, so the subtraction cannot wrap, whereas pos + length could
    // where size_t is 32 bits.
    if (length > in.size() - pos) return false;
    // A view into the input, not a copy: it lives only as long as the caller's buffer.
    value = in.subspan(pos, length);
    in = in.subspan(pos + length);
    return true;
}

// ---- OpenSSL helpers ---------------------------------------------------------------------

template <class T, void (*Free)(T*)>
struct deleter {
    void operator()(T* p) const { Free(p); }
};
using x509Ptr = std::unique_ptr<X509, deleter<X509, X509_free>>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using extensionPtr = std::unique_ptr<X509_EXTENSION, deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using objectPtr = std::unique_ptr<ASN1_OBJECT, deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using octetsPtr = std::unique_ptr<ASN1_OCTET_STRING, deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using integerPtr = std::unique_ptr<ASN1_INTEGER, deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using bignumPtr = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;
using pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// i2d_* into a vector; empty on failure.
template <class T, class F>
std::vector<uint8_t> toDer(const T* object, F encode) {
    // The first call with a null target only measures. The second writes and advances p, which is
    // why p is a separate variable from out.data().
    int length = encode(object, nullptr);
    if (length <= 0) return {};
    std::vector<uint8_t> out(static_cast<size_t>(length));
    unsigned char* p = out.data();
    if (encode(object, &p) != length) return {};
    return out;
}

// Encodes the whole SubjectPublicKeyInfo, algorithm identifier included, not just the raw key
// bits. The X509_PUBKEY still belongs to the certificate and is not freed here.
std::vector<uint8_t> spkiDer(const X509* cert) {
    return toDer(X509_get_X509_PUBKEY(cert),
                 [](const X509_PUBKEY* k, unsigned char** p) { return i2d_X509_PUBKEY(k, p); });
}

const ASN1_OBJECT* libp2pExtensionObject() {
    // OBJ_txt2obj with no_name = 1 parses the dotted form without touching OpenSSL's name table.
    static const objectPtr object{OBJ_txt2obj(std::string(extensionOid).c_str(), 1)};
    // Parsed once, on first use, and owned by the static. If parsing failed, the null stays for
    // the life of the process and callers must test for it.
    return object.get();
}

time_t toTimeT(std::chrono::system_clock::time_point t) {
    return std::chrono::system_clock::to_time_t(t);
}

// The exact bytes the host key signs: the prefix directly followed by the key info. generate() and
// verifyCertificate both use it, so they always agree on the layout.
std::vector<uint8_t> signatureMessage(std::span<const uint8_t> spki) {
    std::vector<uint8_t> message(signaturePrefix.size() + spki.size());
    std::memcpy(message.data(), signaturePrefix.data(), signaturePrefix.size());
    // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
    if (!spki.empty()) std::memcpy(message.data() + signaturePrefix.size(), spki.data(), spki.size());
    return message;
}

bool addExtension(X509* cert, const char* oid, bool critical, std::span<const uint8_t> value) {
    objectPtr object{OBJ_txt2obj(oid, 1)};
    octetsPtr octets{ASN1_OCTET_STRING_new()};
    if (!object || !octets) return false;
    if (!ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size()))) return false;
    extensionPtr extension{
        X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, octets.get())};
    // X509_add_ext stores a copy, so the local objects can be freed on return. Position -1
    // appends, and an extension with the same OID is not looked for.
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

}  // namespace

// ---- SignedKey ---------------------------------------------------------------------------

std::vector<uint8_t> encodeSignedKey(const signedKey& key) {
    // The body is built first because the outer length precedes it. A 36-byte key and a 64-byte
    // signature give 38 + 66 = 104 bytes of body and 106 in total.
    std::vector<uint8_t> body;
    appendTlv(body, tagOctetString, key.publicKey);
    appendTlv(body, tagOctetString, key.signature);
    std::vector<uint8_t> out;
    appendTlv(out, tagSequence, body);
    return out;
}

boost::system::result<signedKey> decodeSignedKey(std::span<const uint8_t> der) {
    std::span<const uint8_t> body, publicKey, signature;
    // Both levels must be used up completely, so trailing bytes after the sequence or after the
    // signature are refused.
    if (!readTlv(der, tagSequence, body) || !der.empty()) return errc::malformedExtension;
    if (!readTlv(body, tagOctetString, publicKey) || !readTlv(body, tagOctetString, signature) ||
        !body.empty())
        return errc::malformedExtension;
    // Copies the bytes, so the result does not depend on `der` staying alive.
    return signedKey{{publicKey.begin(), publicKey.end()}, {signature.begin(), signature.end()}};
}

// ---- Generation --------------------------------------------------------------------------

boost::system::result<certificate> certificate::generate(const privateKey& hostKey,
                                                         const certificateOptions& options) {
    // The certificate key is new on every call and unrelated to the host key; only the extension's
    // signature links the two.
    pkeyPtr key{options.keyType == certificateKeyType::ed25519
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
    x509Ptr cert{X509_new()};
    if (!key || !cert) return errc::libraryFailure;

    // A random positive serial of 64 bits keeps certificates of one host apart.
    uint8_t serialBytes[8];
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return errc::libraryFailure;
    // Clearing the top bit keeps the number positive in DER, and setting the lowest bit of this
    // byte keeps it non-zero: 0x80 becomes 0x01 and 0xFF becomes 0x7F. The serial is therefore
    // always exactly eight bytes long.
    serialBytes[0] = static_cast<uint8_t>((serialBytes[0] & 0x7f) | 0x01);
    bignumPtr serialNumber{BN_bin2bn(serialBytes, sizeof serialBytes, nullptr)};
    if (!serialNumber) return errc::libraryFailure;
    integerPtr serial{BN_to_ASN1_INTEGER(serialNumber.get(), nullptr)};
    if (!serial || !X509_set_version(cert.get(), X509_VERSION_3) ||
        !X509_set_serialNumber(cert.get(), serial.get()))
        return errc::libraryFailure;

    // Issuer = subject: the certificate signs itself. Peers read no name, but some TLS stacks
    // refuse an empty one.
    X509_NAME* name = X509_get_subject_name(cert.get());
    static constexpr unsigned char organisation[] = "libp2p";
    // The name is the certificate's own subject, edited in place. X509_set_issuer_name copies it,
    // so the entry has to be added first.
    if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, organisation, -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), name))
        return errc::libraryFailure;

    auto now = std::chrono::system_clock::now();
    time_t notBefore = toTimeT(options.notBefore.value_or(now - validityBackdate));
    time_t notAfter = toTimeT(options.notAfter.value_or(now + validityPeriod));
    // The public key must be in the certificate before spkiDer reads it back below.
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) || !X509_set_pubkey(cert.get(), key.get()))
        return errc::libraryFailure;

    if (!options.omitExtension) {
        // With signedSpki set, the signature covers those bytes instead, and verification succeeds
        // only if they equal the certificate's real key info.
        std::vector<uint8_t> spki = options.signedSpki ? *options.signedSpki : spkiDer(cert.get());
        if (spki.empty()) return errc::libraryFailure;
        const privateKey& signer = options.signatureKey ? *options.signatureKey : hostKey;
        auto signature = signer.sign(signatureMessage(spki));
        if (!signature) return signature.error();
        if (options.corruptSignature && !signature->empty()) signature->back() ^= 0x01;
        // The extension names hostKey even when signatureKey did the signing, so a different
        // signer leads to errc::invalidSignature on verification.
        signedKey extension{hostKey.publicKey().bytes(), std::move(*signature)};
        if (!addExtension(cert.get(), std::string(extensionOid).c_str(), options.extensionCritical,
                          encodeSignedKey(extension)))
            return errc::libraryFailure;
    }
    for (const auto& extra : options.extraExtensions)
        if (!addExtension(cert.get(), extra.oid.c_str(), extra.critical, extra.value))
            return errc::libraryFailure;

    // Ed25519 hashes internally and takes no digest.
    const EVP_MD* digest = options.keyType == certificateKeyType::ed25519 ? nullptr : EVP_sha256();
    // Has to follow every change to the fields and extensions, because the signature covers them.
    // Success returns the signature's size, hence the test against zero.
    if (X509_sign(cert.get(), key.get(), digest) <= 0) return errc::libraryFailure;

    auto der = toDer(cert.get(), [](const X509* c, unsigned char** p) { return i2d_X509(c, p); });
    if (der.empty()) return errc::libraryFailure;
    // The signature is the last field of the DER, so flipping its final bit leaves a certificate
    // that still parses but fails its self-signature check.
    if (options.corruptSelfSignature) der.back() ^= 0x01;

    pkcs8Ptr pkcs8{EVP_PKEY2PKCS8(key.get())};
    if (!pkcs8) return errc::libraryFailure;
    int keyLength = i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), nullptr);
    if (keyLength <= 0) return errc::libraryFailure;
    secureBytes keyDer(static_cast<size_t>(keyLength));
    // i2d advances this pointer while writing, so keyDer itself keeps its start.
    unsigned char* out = keyDer.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &out) != keyLength) return errc::libraryFailure;
    return certificate(std::move(der), std::move(keyDer));
}

std::string certificate::pem() const {
    return toPem("CERTIFICATE", der_);
}

std::string certificate::privateKeyPem() const {
    return toPem("PRIVATE KEY", keyDer_);
}

std::string toPem(std::string_view label, std::span<const uint8_t> der) {
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // 48 input bytes make one 64-column line of base64.
    unsigned char line[65];
    // 100 bytes give chunks of 48, 48 and 4, so lines of 64, 64 and 8 characters. Empty input
    // gives just the BEGIN and END lines.
    for (size_t pos = 0; pos < der.size(); pos += 48) {
        // EVP_EncodeBlock also writes a terminating NUL, the 65th byte of `line`, and does not
        // count it in n.
        int n =
            EVP_EncodeBlock(line, der.data() + pos, static_cast<int>(std::min<size_t>(48, der.size() - pos)));
        out.append(reinterpret_cast<const char*>(line), static_cast<size_t>(n));
        out.push_back('\n');
    }
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

// ---- Verification ------------------------------------------------------------------------

boost::system::result<verifiedPeer> verifyCertificate(std::span<const uint8_t> der,
                                                      std::chrono::system_clock::time_point now) {
    if (der.empty() || der.size() > maxCertificateSize) return errc::malformedCertificate;
    const unsigned char* p = der.data();
    x509Ptr cert{d2i_X509(nullptr, &p, static_cast<long>(der.size()))};
    // d2i_X509 moves p past what it parsed, so anything short of the end means extra bytes after
    // the certificate.
    if (!cert || p != der.data() + der.size()) return errc::malformedCertificate;

    // RFC 5280 4.1.2.8: unique IDs are deprecated; the libp2p TLS spec lets us refuse them.
    const ASN1_BIT_STRING *issuerUid = nullptr, *subjectUid = nullptr;
    X509_get0_uids(cert.get(), &issuerUid, &subjectUid);
    if (issuerUid || subjectUid) return errc::uniqueIdPresent;

    time_t nowT = toTimeT(now);
    int notBefore = X509_cmp_time(X509_get0_notBefore(cert.get()), &nowT);
    int notAfter = X509_cmp_time(X509_get0_notAfter(cert.get()), &nowT);
    // X509_cmp_time returns 0 for an unreadable time, not for equality. An equal time counts as
    // earlier, so a certificate is valid from the very second of notBefore and already expired at
    // the second of notAfter.
    if (notBefore == 0 || notAfter == 0) return errc::malformedCertificate;
    if (notBefore > 0) return errc::notYetValid;
    if (notAfter < 0) return errc::expired;

    EVP_PKEY* certKey = X509_get0_pubkey(cert.get());
    if (!certKey) return errc::malformedCertificate;
    // Only 1 means a good signature; 0 and negative results are both refused.
    if (X509_verify(cert.get(), certKey) != 1) return errc::invalidSelfSignature;

    const ASN1_OBJECT* libp2pOid = libp2pExtensionObject();
    if (!libp2pOid) return errc::libraryFailure;
    const X509_EXTENSION* found = nullptr;
    // The loop does not stop at the match, since a duplicate or an unknown critical extension may
    // still follow.
    for (int i = 0, n = X509_get_ext_count(cert.get()); i < n; ++i) {
        X509_EXTENSION* extension = X509_get_ext(cert.get(), i);
        if (OBJ_cmp(X509_EXTENSION_get_object(extension), libp2pOid) == 0) {
            // RFC 5280 4.2: an extension appears at most once.
            if (found) return errc::malformedExtension;
            found = extension;
        } else if (X509_EXTENSION_get_critical(extension) && !X509_supported_extension(extension)) {
            // The libp2p extension takes the branch above, so it is accepted whether or not it is
            // marked critical.
            return errc::unknownCriticalExtension;
        }
    }
    if (!found) return errc::missingExtension;

    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(found));
    auto signed_ =
        decodeSignedKey({ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value))});
    if (!signed_) return signed_.error();

    auto hostKey = publicKey::fromBytes(signed_->publicKey);
    if (!hostKey) return errc::malformedHostKey;
    // Taken from this certificate, not from the extension, so an extension copied from a
    // certificate with another key fails the check below.
    auto spki = spkiDer(cert.get());
    if (spki.empty()) return errc::malformedCertificate;
    if (!hostKey->verify(signatureMessage(spki), signed_->signature)) return errc::invalidSignature;

    auto shared = std::make_shared<const publicKey>(std::move(*hostKey));
    // Braced initialisers are evaluated left to right, so the id is computed before shared is
    // moved from.
    return verifiedPeer{shared->toPeerId(), std::move(shared)};
}

boost::system::result<verifiedPeer> verifyCertificateChain(std::span<const std::span<const uint8_t>> chain,
                                                           std::chrono::system_clock::time_point now) {
    // Also rejects an empty chain, for which front() would be undefined.
    if (chain.size() != 1) return errc::certificateCount;
    return verifyCertificate(chain.front(), now);
}

}  // namespace p2p::tls
