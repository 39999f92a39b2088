/*
 * Wraps an OpenSSL digest context: update feeds it, hexDigest finalises it into text, and
 * currentHexDigest finalises a copy so that feeding can go on.
 */
#include "src/files/sha256_hasher.hpp"

#include <new>

namespace moravine {

sha256Hasher::sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    // Only allocation can fail here; SHA-256 is always available in OpenSSL's default provider.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void sha256Hasher::update(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string sha256Hasher::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so byte 0x0a becomes "0a" and a 32-byte digest gives 64 characters.
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    return text;
}

std::string sha256Hasher::currentHexDigest() const {
    // Finalising ends a context, so a copy of the running state is spent in its place.
    sha256Hasher copy;
    if (EVP_MD_CTX_copy_ex(copy.ctx_.get(), ctx_.get()) != 1) throw std::bad_alloc();
    return copy.hexDigest();
}

}  // namespace moravine
