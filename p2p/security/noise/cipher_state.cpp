/*
 * Encrypts and decrypts single messages with one key and one counter, using OpenSSL's EVP
 * interface. Both operations check the key and counter, fetch a lazily built context for their
 * direction, load the nonce derived from the counter, then feed associated data, body and tag in
 * that order. The counter is shared by both directions and moves on only after success, so sender
 * and receiver stay in step as long as they process the same messages in the same order. Moving or
 * destroying a state wipes the key bytes it leaves behind.
 */
#include "p2p/security/noise/cipher_state.hpp"

#include "p2p/security/noise/errors.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <limits>

namespace p2p::noise {

namespace {

using boost::system::error_code;

constexpr uint64_t reservedNonce = std::numeric_limits<uint64_t>::max();

// Bytes 0 to 3 stay zero and the counter fills bytes 4 to 11, lowest byte first. For n = 258
// (0x0102), iv[4] is 2, iv[5] is 1 and the rest are 0.
std::array<uint8_t, 12> nonceBytes(uint64_t n) {
    std::array<uint8_t, 12> iv{};
    for (size_t i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    return iv;
}

// EVP takes lengths as int, so larger sizes are refused before the casts in encrypt and decrypt
// can change their value.
bool fitsInt(size_t n) {
    return n <= static_cast<size_t>(INT_MAX);
}

}  // namespace

void cipherState::contextDeleter::operator()(EVP_CIPHER_CTX* ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

cipherState::cipherState(cipherState&& other) noexcept
    : key_(other.key_),
      hasKey_(other.hasKey_),
      nonce_(other.nonce_),
      encrypt_(std::move(other.encrypt_)),
      decrypt_(std::move(other.decrypt_)) {
    // Moving a std::array copies it, so the source would still hold the key. Clearing hasKey_
    // makes later calls on the source fail instead of running with a zeroed key.
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
    other.hasKey_ = false;
    other.nonce_ = 0;
}

cipherState& cipherState::operator=(cipherState&& other) noexcept {
    if (this != &other) {
        key_ = other.key_;
        hasKey_ = other.hasKey_;
        nonce_ = other.nonce_;
        encrypt_ = std::move(other.encrypt_);
        decrypt_ = std::move(other.decrypt_);
        OPENSSL_cleanse(other.key_.data(), other.key_.size());
        other.hasKey_ = false;
        other.nonce_ = 0;
    }
    return *this;
}

cipherState::~cipherState() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

void cipherState::initializeKey(const cipherKey& key) {
    key_ = key;
    hasKey_ = true;
    nonce_ = 0;
    // context() loads the key only when it creates a context, so an old context left here would go
    // on using the previous key.
    encrypt_.reset();
    decrypt_.reset();
}

EVP_CIPHER_CTX* cipherState::context(bool encrypting) {
    auto& slot = encrypting ? encrypt_ : decrypt_;
    if (!slot) {
        contextPtr ctx(EVP_CIPHER_CTX_new());
        if (!ctx) return nullptr;
        // Sets cipher, key and direction but no nonce; encrypt and decrypt supply that per
        // message. The slot is filled only after this succeeds, so a failed setup is tried again
        // on the next call.
        if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr,
                              encrypting ? 1 : 0) != 1)
            return nullptr;
        slot = std::move(ctx);
    }
    return slot.get();
}

error_code cipherState::checkNonce() const {
    if (!hasKey_) return errc::unexpectedMessage;
    if (nonce_ == reservedNonce) return errc::nonceExhausted;
    return {};
}

error_code cipherState::encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                uint8_t* out) {
    if (auto ec = checkNonce()) return ec;
    if (!fitsInt(ad.size()) || !fitsInt(plaintext.size())) return errc::messageTooLarge;
    auto* ctx = context(true);
    if (!ctx) return errc::libraryFailure;
    auto iv = nonceBytes(nonce_);
    int len = 0;
    // Null cipher and key arguments keep what context() loaded and replace just the nonce.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), 1) != 1) return errc::libraryFailure;
    // A null output pointer tells EVP that these bytes are associated data: authenticated but not
    // written out. They must come before the body.
    if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return errc::libraryFailure;
    if (!plaintext.empty() &&
        EVP_CipherUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return errc::libraryFailure;
    // The tag exists only after finalisation, which adds no bytes for this cipher, so the tag goes
    // directly behind the body.
    if (EVP_CipherFinal_ex(ctx, out + plaintext.size(), &len) != 1) return errc::libraryFailure;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tagLength, out + plaintext.size()) != 1)
        return errc::libraryFailure;
    ++nonce_;
    return {};
}

error_code cipherState::decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                uint8_t* out) {
    if (auto ec = checkNonce()) return ec;
    // This check keeps the subtraction for bodyLength from wrapping. Exactly 16 bytes is valid: an
    // empty body with its tag.
    if (ciphertext.size() < tagLength) return errc::decryptFailed;
    if (!fitsInt(ad.size()) || !fitsInt(ciphertext.size())) return errc::messageTooLarge;
    auto* ctx = context(false);
    if (!ctx) return errc::libraryFailure;
    size_t bodyLength = ciphertext.size() - tagLength;
    // OpenSSL wants a mutable tag buffer; the caller's ciphertext is const.
    std::array<uint8_t, tagLength> tag;
    std::memcpy(tag.data(), ciphertext.data() + bodyLength, tagLength);
    auto iv = nonceBytes(nonce_);
    int len = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), 0) != 1) return errc::libraryFailure;
    if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return errc::libraryFailure;
    if (bodyLength > 0 &&
        EVP_CipherUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(bodyLength)) != 1)
        return errc::libraryFailure;
    // The expected tag has to be set before the final call, since that call does the comparison
    // and its failure is what reports a forged or damaged message.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tagLength, tag.data()) != 1)
        return errc::libraryFailure;
    if (EVP_CipherFinal_ex(ctx, out + bodyLength, &len) != 1) return errc::decryptFailed;
    ++nonce_;
    return {};
}

}  // namespace p2p::noise
