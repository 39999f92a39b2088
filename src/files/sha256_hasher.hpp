#pragma once
// The SHA-256 digest that senders announce and receivers check, as 64 lowercase hexadecimal
// characters. One object hashes one byte sequence fed in pieces; not shared between threads.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace moravine {

class sha256Hasher {
public:
    sha256Hasher();
    void update(std::span<const uint8_t> bytes);
    // The digest of everything fed so far; the hasher is spent afterwards.
    std::string hexDigest();
    // The same, leaving the hasher as it was so feeding may go on.
    std::string currentHexDigest() const;

private:
    struct freeContext {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, freeContext> ctx_;
};

}  // namespace moravine
