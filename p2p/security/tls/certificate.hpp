#pragma once
// The libp2p TLS certificate (https://github.com/libp2p/specs/blob/master/tls/tls.md, "Peer
// Authentication"): a self-signed X.509 certificate whose key is unrelated to the host key and
// which carries the host's public key and its signature over the certificate key in the libp2p
// Public Key Extension:
//
//   extension 1.3.6.1.4.1.53594.1.1 = SignedKey ::= SEQUENCE {
//       publicKey OCTET STRING,  -- the host key in its libp2p protobuf form
//       signature OCTET STRING   -- host key signature over
//   }                            --   "libp2p-tls-handshake:" || SubjectPublicKeyInfo DER
//
// The interface speaks DER (and PEM) only, so the OpenSSL TCP transport and the GnuTLS QUIC
// transport share it. Every function is safe to call from any thread.

#include "p2p/crypto/peer_id.hpp"
#include "p2p/crypto/secure_bytes.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {
class privateKey;
class publicKey;
}  // namespace p2p

namespace p2p::tls {

inline constexpr std::string_view extensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view signaturePrefix = "libp2p-tls-handshake:";
// A certificate's validity starts a little in the past, so a peer whose clock runs behind
// ours still accepts it, and lasts long enough that it never needs renewing.
inline constexpr std::chrono::seconds validityBackdate{3600};
inline constexpr std::chrono::seconds validityPeriod{std::chrono::hours(24) * 365 * 100};
// A certificate larger than this is refused unread (an RSA-4096 host key needs about 1.5 KiB).
inline constexpr size_t maxCertificateSize = 16 * 1024;

// The ASN.1 SignedKey carried in the extension.
struct signedKey {
    std::vector<uint8_t> publicKey;  // libp2p protobuf-serialised host public key
    std::vector<uint8_t> signature;
};

// Strict DER: one SEQUENCE of exactly two OCTET STRINGs, minimal lengths, nothing after it.
std::vector<uint8_t> encodeSignedKey(const signedKey& key);
boost::system::result<signedKey> decodeSignedKey(std::span<const uint8_t> der);

enum class certificateKeyType { ecdsaP256, ed25519 };

// An extra extension to place in a certificate: raw DER of the extension value.
struct extraExtension {
    std::string oid;
    bool critical = false;
    std::vector<uint8_t> value;
};

struct certificateOptions {
    certificateKeyType keyType = certificateKeyType::ecdsaP256;
    // The extension MAY be critical; we mark it so that a peer unaware of libp2p rejects it.
    bool extensionCritical = true;
    // Validity window; the defaults are now - validityBackdate .. now + validityPeriod.
    std::optional<std::chrono::system_clock::time_point> notBefore;
    std::optional<std::chrono::system_clock::time_point> notAfter;
    std::vector<extraExtension> extraExtensions;

    // Knobs that build certificates a peer must refuse, for tests of the verifier and of peers.
    bool omitExtension = false;
    bool corruptSignature = false;                   // flip one bit of the host key signature
    const privateKey* signatureKey = nullptr;        // sign with this key, embed the host key's
    std::optional<std::vector<uint8_t>> signedSpki;  // sign this SubjectPublicKeyInfo instead
    bool corruptSelfSignature = false;               // flip one bit of the certificate signature
};

// A host's certificate and the private key of the certificate (not of the host).
class certificate {
public:
    // A new certificate key and certificate for `hostKey`.
    static boost::system::result<certificate> generate(const privateKey& hostKey,
                                                       const certificateOptions& options = {});

    const std::vector<uint8_t>& der() const { return der_; }
    // The certificate key as PKCS#8 PrivateKeyInfo DER (kept in memory that is wiped on release).
    std::span<const uint8_t> privateKeyDer() const { return keyDer_; }
    std::string pem() const;            // "-----BEGIN CERTIFICATE-----"
    std::string privateKeyPem() const;  // "-----BEGIN PRIVATE KEY-----"

private:
    certificate(std::vector<uint8_t> der, secureBytes keyDer)
        : der_(std::move(der)), keyDer_(std::move(keyDer)) {}

    std::vector<uint8_t> der_;
    secureBytes keyDer_;
};

// The peer a certificate authenticates.
struct verifiedPeer {
    peerId id;
    std::shared_ptr<const publicKey> key;
};

// Checks one received certificate: well-formed DER with nothing after it, valid at `now`,
// a valid self-signature, no deprecated unique IDs, no critical extension we do not know, and
// exactly one libp2p extension whose signature the embedded host key made over this
// certificate's key. Fails with an errc naming the first check that failed.
boost::system::result<verifiedPeer> verifyCertificate(
    std::span<const uint8_t> der,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Checks a received chain: it must hold exactly one certificate (errc::certificateCount).
boost::system::result<verifiedPeer> verifyCertificateChain(
    std::span<const std::span<const uint8_t>> chain,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// PEM armour ("-----BEGIN <label>-----", base64 in 64-column lines) around DER.
std::string toPem(std::string_view label, std::span<const uint8_t> der);

}  // namespace p2p::tls
