#pragma once
// A Noise CipherState for ChaChaPoly (Noise Protocol Framework, sections 5.1 and 12.3): a
// 32-byte key and a 64-bit message counter. The AEAD is ChaCha20-Poly1305 (RFC 8439) with a
// 96-bit nonce of four zero bytes then the counter in little-endian order. Nonce 2^64-1 is
// reserved, so a key seals at most 2^64-1 messages; after that every call fails.
//
// The OpenSSL contexts are keyed once and only get a new nonce per message, which keeps the
// per-frame cost of the transport down to the cipher itself. Move-only; not thread-safe.

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace p2p::noise {

inline constexpr size_t keyLength = 32;
inline constexpr size_t tagLength = 16;

using cipherKey = std::array<uint8_t, keyLength>;

class cipherState {
public:
    cipherState() = default;
    explicit cipherState(const cipherKey& key) { initializeKey(key); }
    cipherState(cipherState&& other) noexcept;
    cipherState& operator=(cipherState&& other) noexcept;
    ~cipherState();

    // Sets a new key and restarts the counter at zero.
    void initializeKey(const cipherKey& key);
    bool hasKey() const { return hasKey_; }
    uint64_t nonce() const { return nonce_; }
    void setNonce(uint64_t nonce) { nonce_ = nonce; }

    // Seals `plaintext` into `out`, which holds plaintext.size() + tagLength bytes and may be
    // the plaintext's own storage (in place). Fails without a key or once the nonces run out.
    boost::system::error_code encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                      uint8_t* out);
    // Opens `ciphertext` (tag included) into `out`, which holds ciphertext.size() - tagLength
    // bytes and may be the ciphertext's own storage. On errc::decryptFailed `out` holds
    // unauthenticated bytes the caller must not use, and the counter does not advance.
    boost::system::error_code decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                      uint8_t* out);

private:
    struct contextDeleter {
        void operator()(EVP_CIPHER_CTX* ctx) const;
    };
    using contextPtr = std::unique_ptr<EVP_CIPHER_CTX, contextDeleter>;

    EVP_CIPHER_CTX* context(bool encrypting);
    boost::system::error_code checkNonce() const;

    cipherKey key_{};
    bool hasKey_ = false;
    uint64_t nonce_ = 0;
    // Created on first use: after the handshake each state only ever seals or only opens.
    contextPtr encrypt_;
    contextPtr decrypt_;
};

}  // namespace p2p::noise
