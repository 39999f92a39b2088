/*
 * Builds a key and an X.509 certificate in memory with OpenSSL and returns both as PEM text, so
 * the caller has no OpenSSL object to free. The fields and the extension go in before the signing,
 * because the signature covers them as they stand at that moment.
 */
#pragma once
// Self-signed TLS certificates made on the spot, for tests that run TLS servers.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <random>
#include <string>

namespace moravine::testing {

struct certificate {
    std::string certPem;
    std::string keyPem;
};

// A self-signed P-256 certificate for `altNames` ("DNS:localhost,IP:127.0.0.1"), valid for a day.
inline certificate selfSignedCertificate(const std::string& altNames) {
    certificate out;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // X.509 versions count from zero: 2 means v3, which extensions need.
    X509_set_version(cert, 2);
    // The mask clears the top bit, keeping the serial non-negative even where long has 32 bits.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ws test"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altNames.c_str())) {
        // X509_add_ext stores a copy, so the extension is still ours to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    auto toText = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        // The data pointer leads into the BIO's own buffer, so the text is copied before the BIO
        // is freed.
        std::string text(data, static_cast<size_t>(size));
        BIO_free(bio);
        return text;
    };
    out.certPem = toText([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    out.keyPem =
        toText([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace moravine::testing
