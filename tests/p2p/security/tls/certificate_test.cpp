#include "p2p/security/tls/certificate.hpp"

#include "p2p/crypto/private_key.hpp"
#include "p2p/crypto/public_key.hpp"
#include "p2p/security/tls/errors.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace p2p::tls {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

bytes fromHex(std::string_view hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

privateKey newKey() {
    auto key = privateKey::generateEd25519();
    EXPECT_TRUE(key);
    return *key;
}

struct x509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using x509Ptr = std::unique_ptr<X509, x509Deleter>;

x509Ptr parse(const bytes& der) {
    const unsigned char* p = der.data();
    return x509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// ---- Known answers from the libp2p TLS spec ("Test vectors") ----------------------------

struct vectorCase {
    const char* name;
    const char* certificate;
    const char* peer;  // empty: must be refused
};

const vectorCase specVectors[] = {
    {"ed25519",
     "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e6"
     "96f"
     "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301"
     "0"
     "060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d0301070"
     "3"
     "4200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b6"
     "6"
     "a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59ddd"
     "a"
     "ea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a"
     "4"
     "35519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d04030203460"
     "0"
     "3043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25"
     "6"
     "82f7248ea1cb764d322ea983ed36a31b77",
     "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
    {"ecdsa",
     "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e6"
     "96f"
     "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301"
     "0"
     "060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d0301070"
     "3"
     "4200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b6"
     "6"
     "a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301"
     "3"
     "06072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a9"
     "6"
     "fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e5"
     "7"
     "f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe89"
     "1"
     "8f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf"
     "6"
     "1b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5088a",
     "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
    {"secp256k1",
     "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e6"
     "96f"
     "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301"
     "0"
     "060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d0301070"
     "3"
     "4200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b6"
     "6"
     "a651691606d8173e55bd37e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726"
     "7"
     "65b820f050263ececf7f71e4955892776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa0"
     "3"
     "c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8"
     "6"
     "48ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00da"
     "f"
     "a549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0",
     "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
    {"signature by another key",
     "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e6"
     "96f"
     "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301"
     "0"
     "060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d0301070"
     "3"
     "4200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b6"
     "6"
     "a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301"
     "3"
     "06072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a9"
     "6"
     "fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1"
     "5"
     "58df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2"
     "c"
     "5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788"
     "a"
     "092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df",
     ""},
};

TEST(TlsCertificate, SpecVectors) {
    for (const auto& c : specVectors) {
        SCOPED_TRACE(c.name);
        auto peer = verifyCertificate(fromHex(c.certificate));
        if (*c.peer == '\0') {
            EXPECT_EQ(peer.error(), make_error_code(errc::invalidSignature));
            continue;
        }
        ASSERT_TRUE(peer) << peer.error().message();
        EXPECT_EQ(peer->id.toString(), c.peer);
        ASSERT_NE(peer->key, nullptr);
        EXPECT_EQ(peer->key->toPeerId(), peer->id);
    }
}

// ---- Our own certificates ----------------------------------------------------------------

TEST(TlsCertificate, GeneratedCertificateAuthenticatesTheHost) {
    for (auto type : {certificateKeyType::ecdsaP256, certificateKeyType::ed25519}) {
        SCOPED_TRACE(type == certificateKeyType::ed25519 ? "ed25519" : "ecdsa");
        auto host = newKey();
        certificateOptions options;
        options.keyType = type;
        auto cert = certificate::generate(host, options);
        ASSERT_TRUE(cert) << cert.error().message();
        auto peer = verifyCertificate(cert->der());
        ASSERT_TRUE(peer) << peer.error().message();
        EXPECT_EQ(peer->id, host.peerId());
        EXPECT_EQ(*peer->key, host.publicKey());
    }
}

TEST(TlsCertificate, LayoutFollowsTheSpec) {
    auto host = newKey();
    auto cert = certificate::generate(host);
    ASSERT_TRUE(cert);
    auto x = parse(cert->der());
    ASSERT_TRUE(x);

    // Self-issued, currently valid, backdated so slow clocks accept it, long-lived.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
    time_t now = time(nullptr);
    time_t almostAnHourAgo = now - 3500;
    time_t inFiftyYears = now + 50L * 365 * 24 * 3600;
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x.get()), &almostAnHourAgo), 0);
    EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x.get()), &inFiftyYears), 0);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive

    // The extension: critical, under the libp2p OID, signing this certificate's key.
    ASN1_OBJECT* oid = OBJ_txt2obj(std::string(extensionOid).c_str(), 1);
    int index = X509_get_ext_by_OBJ(x.get(), oid, -1);
    ASN1_OBJECT_free(oid);
    ASSERT_GE(index, 0);
    X509_EXTENSION* ext = X509_get_ext(x.get(), index);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    auto signed_ =
        decodeSignedKey({ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value))});
    ASSERT_TRUE(signed_);
    EXPECT_EQ(signed_->publicKey, host.publicKey().bytes());
    int spkiLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), nullptr);
    bytes message(signaturePrefix.begin(), signaturePrefix.end());
    message.resize(message.size() + static_cast<size_t>(spkiLength));
    unsigned char* p = message.data() + signaturePrefix.size();
    i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &p);
    EXPECT_TRUE(host.publicKey().verify(message, signed_->signature));

    // A fresh key and serial each time.
    auto again = certificate::generate(host);
    ASSERT_TRUE(again);
    auto y = parse(again->der());
    EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(y.get())), 0);
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(x.get()), X509_get0_pubkey(y.get())), 1);
}

TEST(TlsCertificate, PemExportsParseBackToTheSameKeyPair) {
    auto cert = certificate::generate(newKey());
    ASSERT_TRUE(cert);
    std::string certPem = cert->pem();
    std::string keyPem = cert->privateKeyPem();
    EXPECT_EQ(certPem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    x509Ptr x(PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO_free(keyBio);
    ASSERT_TRUE(x);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(x.get(), key), 1);
    EVP_PKEY_free(key);
    int length = i2d_X509(x.get(), nullptr);
    bytes der(static_cast<size_t>(length));
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    EXPECT_EQ(der, cert->der());
}

TEST(TlsCertificate, PemLinesAreSixtyFourColumns) {
    // 0xab 0xab 0xab is "q6ur" in base64; 48 bytes fill one 64-column line.
    std::string line;
    for (int i = 0; i < 16; ++i) line += "q6ur";
    EXPECT_EQ(toPem("X", bytes(100, 0xab)),
              "-----BEGIN X-----\n" + line + "\n" + line + "\nq6urqw==\n-----END X-----\n");
    EXPECT_EQ(toPem("X", bytes{}), "-----BEGIN X-----\n-----END X-----\n");
}

// A table of certificates a verifier must refuse, made with the generator's knobs.
TEST(TlsCertificate, RefusesBadCertificates) {
    auto host = newKey();
    auto other = newKey();
    auto otherCert = certificate::generate(other);
    ASSERT_TRUE(otherCert);
    auto otherSpki = [&] {
        auto x = parse(otherCert->der());
        int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), nullptr);
        bytes spki(static_cast<size_t>(n));
        unsigned char* p = spki.data();
        i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &p);
        return spki;
    }();
    auto now = std::chrono::system_clock::now();
    bytes validExtension = encodeSignedKey(
        {host.publicKey().bytes(), *host.sign(bytes{1, 2, 3})});  // well-formed, wrong message

    struct badCase {
        const char* name;
        certificateOptions options;
        errc expected;
    };
    std::vector<badCase> cases;
    auto add = [&](const char* name, errc expected, auto tweak) {
        certificateOptions o;
        tweak(o);
        cases.push_back({name, o, expected});
    };
    add("no extension", errc::missingExtension, [](auto& o) { o.omitExtension = true; });
    add("corrupt host signature", errc::invalidSignature, [](auto& o) { o.corruptSignature = true; });
    add("signed by another host key", errc::invalidSignature, [&](auto& o) { o.signatureKey = &other; });
    add("signature over another certificate key", errc::invalidSignature,
        [&](auto& o) { o.signedSpki = otherSpki; });
    add("corrupt self-signature", errc::invalidSelfSignature, [](auto& o) { o.corruptSelfSignature = true; });
    add("expired", errc::expired, [&](auto& o) {
        o.notBefore = now - 48h;
        o.notAfter = now - 1h;
    });
    add("not yet valid", errc::notYetValid, [&](auto& o) { o.notBefore = now + 1h; });
    add("unknown critical extension", errc::unknownCriticalExtension, [](auto& o) {
        o.extraExtensions.push_back({"1.3.6.1.4.1.99999.1", true, {0x05, 0x00}});
    });
    add("extension twice", errc::malformedExtension, [&](auto& o) {
        o.extraExtensions.push_back({std::string(extensionOid), false, validExtension});
    });
    add("extension not a SignedKey", errc::malformedExtension, [](auto& o) {
        o.omitExtension = true;
        o.extraExtensions.push_back({std::string(extensionOid), true, {0x04, 0x01, 0x00}});
    });
    add("host key not a libp2p key", errc::malformedHostKey, [](auto& o) {
        o.omitExtension = true;
        o.extraExtensions.push_back(
            {std::string(extensionOid), true, encodeSignedKey({{0x08, 0x09}, {0x01}})});
    });

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cert = certificate::generate(host, c.options);
        ASSERT_TRUE(cert) << cert.error().message();
        auto peer = verifyCertificate(cert->der());
        ASSERT_FALSE(peer);
        EXPECT_EQ(peer.error(), make_error_code(c.expected)) << peer.error().message();
    }
}

TEST(TlsCertificate, AcceptsWhatPeersMayAdd) {
    auto host = newKey();
    struct okCase {
        const char* name;
        certificateOptions options;
    };
    std::vector<okCase> cases(3);
    cases[0].name = "non-critical libp2p extension";
    cases[0].options.extensionCritical = false;
    cases[1].name = "unknown non-critical extension";
    cases[1].options.extraExtensions.push_back({"1.3.6.1.4.1.99999.1", false, {0x05, 0x00}});
    cases[2].name = "critical extension we understand";
    cases[2].options.extraExtensions.push_back({"2.5.29.19", true, {0x30, 0x00}});  // basicConstraints
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cert = certificate::generate(host, c.options);
        ASSERT_TRUE(cert);
        auto peer = verifyCertificate(cert->der());
        ASSERT_TRUE(peer) << peer.error().message();
        EXPECT_EQ(peer->id, host.peerId());
    }
}

TEST(TlsCertificate, ValidityBoundsAreChecked) {
    auto start = std::chrono::system_clock::now() - 10h;
    certificateOptions options;
    options.notBefore = start;
    options.notAfter = start + 5h;
    auto cert = certificate::generate(newKey(), options);
    ASSERT_TRUE(cert);
    EXPECT_EQ(verifyCertificate(cert->der(), start - 1s).error(), make_error_code(errc::notYetValid));
    EXPECT_TRUE(verifyCertificate(cert->der(), start + 1s));
    EXPECT_TRUE(verifyCertificate(cert->der(), start + 5h - 1s));
    EXPECT_EQ(verifyCertificate(cert->der(), start + 5h + 1s).error(), make_error_code(errc::expired));
}

// Minimal DER surgery for certificates OpenSSL will not build: split a TLV into its parts.
struct tlv {
    uint8_t tag;
    std::span<const uint8_t> content;
    std::span<const uint8_t> whole;
};

tlv readTlv(std::span<const uint8_t>& in) {
    size_t length = in[1], header = 2;
    if (length & 0x80) {
        size_t count = length & 0x7f;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
        header += count;
    }
    tlv t{in[0], in.subspan(header, length), in.subspan(0, header + length)};
    in = in.subspan(header + length);
    return t;
}

bytes makeTlv(uint8_t tag, const bytes& content) {
    bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

TEST(TlsCertificate, RefusesDeprecatedUniqueIds) {
    auto cert = certificate::generate(newKey());
    ASSERT_TRUE(cert);
    for (uint8_t tag : {uint8_t(0x81), uint8_t(0x82)}) {
        SCOPED_TRACE(tag == 0x81 ? "issuerUniqueID" : "subjectUniqueID");
        std::span<const uint8_t> in(cert->der());
        auto outer = readTlv(in);
        std::span<const uint8_t> parts = outer.content;
        auto tbs = readTlv(parts);
        bytes rest(parts.begin(), parts.end());  // signature algorithm and value
        std::span<const uint8_t> fields = tbs.content;
        bytes newTbs;
        while (!fields.empty()) {
            auto field = readTlv(fields);
            if (field.tag == 0xa3) newTbs.insert(newTbs.end(), {tag, 0x02, 0x00, 0x5a});  // before extensions
            newTbs.insert(newTbs.end(), field.whole.begin(), field.whole.end());
        }
        bytes body = makeTlv(0x30, newTbs);
        body.insert(body.end(), rest.begin(), rest.end());
        bytes der = makeTlv(0x30, body);
        ASSERT_TRUE(parse(der));  // OpenSSL reads it
        EXPECT_EQ(verifyCertificate(der).error(), make_error_code(errc::uniqueIdPresent));
    }
}

TEST(TlsCertificate, RefusesMalformedDer) {
    auto cert = certificate::generate(newKey());
    ASSERT_TRUE(cert);
    const bytes& der = cert->der();
    // Every truncation.
    for (size_t n = 0; n < der.size(); ++n) {
        SCOPED_TRACE(n);
        auto peer = verifyCertificate(std::span(der).first(n));
        ASSERT_FALSE(peer);
        EXPECT_EQ(peer.error(), make_error_code(errc::malformedCertificate));
    }
    // Anything after the certificate.
    bytes trailing = der;
    trailing.push_back(0);
    EXPECT_EQ(verifyCertificate(trailing).error(), make_error_code(errc::malformedCertificate));
    // Garbage and oversize input.
    EXPECT_EQ(verifyCertificate(bytes(64, 0x30)).error(), make_error_code(errc::malformedCertificate));
    EXPECT_EQ(verifyCertificate(bytes(maxCertificateSize + 1, 0)).error(),
              make_error_code(errc::malformedCertificate));
}

TEST(TlsCertificate, ChainMustHoldExactlyOneCertificate) {
    auto host = newKey();
    auto cert = certificate::generate(host);
    ASSERT_TRUE(cert);
    std::span<const uint8_t> one(cert->der());
    std::vector<std::span<const uint8_t>> chain;
    EXPECT_EQ(verifyCertificateChain(chain).error(), make_error_code(errc::certificateCount));
    chain.push_back(one);
    auto peer = verifyCertificateChain(chain);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->id, host.peerId());
    chain.push_back(one);
    EXPECT_EQ(verifyCertificateChain(chain).error(), make_error_code(errc::certificateCount));
}

// ---- SignedKey codec ---------------------------------------------------------------------

TEST(TlsSignedKey, KnownEncoding) {
    EXPECT_EQ(encodeSignedKey({{0x01, 0x02}, {0x03}}),
              (bytes{0x30, 0x07, 0x04, 0x02, 0x01, 0x02, 0x04, 0x01, 0x03}));
    // Long-form lengths once a value reaches 128 bytes.
    signedKey big{bytes(36, 0xaa), bytes(200, 0xbb)};
    bytes der = encodeSignedKey(big);
    EXPECT_EQ((bytes(der.begin(), der.begin() + 3)), (bytes{0x30, 0x81, 0xf1}));
    EXPECT_EQ((bytes(der.begin() + 41, der.begin() + 44)), (bytes{0x04, 0x81, 0xc8}));
    auto decoded = decodeSignedKey(der);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->publicKey, big.publicKey);
    EXPECT_EQ(decoded->signature, big.signature);
}

TEST(TlsSignedKey, RefusesEveryTruncationAndTrailingBytes) {
    bytes der = encodeSignedKey({bytes(36, 0xaa), bytes(200, 0xbb)});
    for (size_t n = 0; n < der.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(decodeSignedKey(std::span(der).first(n)).error(),
                  make_error_code(errc::malformedExtension));
    }
    der.push_back(0);
    EXPECT_EQ(decodeSignedKey(der).error(), make_error_code(errc::malformedExtension));
}

TEST(TlsSignedKey, RefusesNonDer) {
    struct badCase {
        const char* name;
        bytes der;
    };
    const badCase cases[] = {
        {"indefinite length", {0x30, 0x80, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}},
        {"long form for a short length", {0x30, 0x81, 0x04, 0x04, 0x00, 0x04, 0x00}},
        {"leading zero length byte", {0x30, 0x82, 0x00, 0x04, 0x04, 0x00, 0x04, 0x00}},
        {"one octet string", {0x30, 0x02, 0x04, 0x00}},
        {"three octet strings", {0x30, 0x06, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00}},
        {"bit string instead", {0x30, 0x04, 0x03, 0x00, 0x04, 0x00}},
        {"set instead of sequence", {0x31, 0x04, 0x04, 0x00, 0x04, 0x00}},
        {"inner length past the end", {0x30, 0x04, 0x04, 0x05, 0x04, 0x00}},
        {"huge length", {0x30, 0x84, 0xff, 0xff, 0xff, 0xff}},
        {"too many length bytes", {0x30, 0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeSignedKey(c.der).error(), make_error_code(errc::malformedExtension));
    }
    auto empty = decodeSignedKey(bytes{0x30, 0x04, 0x04, 0x00, 0x04, 0x00});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->publicKey.empty());
}

}  // namespace
}  // namespace p2p::tls
