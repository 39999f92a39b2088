#pragma once
// The Noise XX handshake with 25519, ChaChaPoly and SHA256 (Noise Protocol Framework,
// revision 34; libp2p noise spec, "Handshake Pattern"), as a state machine without I/O:
//
//   XX:
//     -> e                   message 0: initiator, 32 bytes + payload
//     <- e, ee, s, es        message 1: responder, 32 + 48 bytes + payload + 16
//     -> s, se               message 2: initiator, 48 bytes + payload + 16
//
// writeMessage/readMessage produce and consume the Noise messages (framing is the caller's);
// after message 2 split() gives the two transport cipher states. Any failure is final: the
// state then refuses every further step. Not thread-safe; move-only.

#include "p2p/security/noise/cipher_state.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace p2p::noise {

inline constexpr std::string_view protocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr size_t dhLength = 32;
inline constexpr size_t hashLength = 32;
// A Noise message, handshake or transport, is at most this long.
inline constexpr size_t maxMessageSize = 65535;
inline constexpr size_t maxPlaintextSize = maxMessageSize - tagLength;

using dhPublicKey = std::array<uint8_t, dhLength>;
using hashValue = std::array<uint8_t, hashLength>;

// An X25519 key pair (RFC 7748). Copies share the same immutable key.
class dhKeyPair {
public:
    static boost::system::result<dhKeyPair> generate();
    // From the 32 private bytes (clamped by X25519 itself); for fixed test keys.
    static boost::system::result<dhKeyPair> fromPrivateKey(std::span<const uint8_t> privateKey);

    const dhPublicKey& publicKey() const { return public_; }
    // X25519(private, remote). A remote key of small order gives an all-zero secret, which
    // OpenSSL refuses: errc::invalidKey.
    boost::system::result<cipherKey> agree(const dhPublicKey& remote) const;

private:
    dhKeyPair(std::shared_ptr<EVP_PKEY> key, const dhPublicKey& pub) : key_(std::move(key)), public_(pub) {}

    std::shared_ptr<EVP_PKEY> key_;
    dhPublicKey public_{};
};

// Noise SymmetricState: the chaining key, the handshake hash and the cipher they key.
class symmetricState {
public:
    explicit symmetricState(std::string_view name);
    symmetricState(symmetricState&&) noexcept = default;
    symmetricState& operator=(symmetricState&&) noexcept = default;
    ~symmetricState();

    // false when OpenSSL failed. A failure of any step breaks the state for good: every later
    // encryption, decryption and split fails with errc::libraryFailure.
    bool mixKey(std::span<const uint8_t> inputKeyMaterial);
    void mixHash(std::span<const uint8_t> data);
    bool hasKey() const { return cipher_.hasKey(); }
    // Appends the (encrypted once a key is set) bytes to `out` and hashes them.
    boost::system::error_code encryptAndHash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);
    // Appends the plaintext of `ciphertext` to `out` and hashes the ciphertext.
    boost::system::error_code decryptAndHash(std::span<const uint8_t> ciphertext, std::vector<uint8_t>& out);
    // Initiator-to-responder cipher first.
    boost::system::result<std::pair<cipherState, cipherState>> split();
    const hashValue& handshakeHash() const { return hash_; }

private:
    hashValue chainingKey_{};
    hashValue hash_{};
    cipherState cipher_;
    bool broken_ = false;
};

enum class role { initiator, responder };

// The two directions of an established channel.
struct transportCiphers {
    cipherState send;
    cipherState receive;
};

class handshakeState {
public:
    // Message 0 carries the initiator's ephemeral key in the clear: this many bytes precede
    // its payload.
    static constexpr size_t firstMessageOverhead = dhLength;
    static constexpr size_t secondMessageOverhead = dhLength + dhLength + tagLength + tagLength;
    static constexpr size_t thirdMessageOverhead = dhLength + tagLength + tagLength;

    // `localEphemeral` fixes the ephemeral key, for known-answer tests; normally a fresh one
    // is generated when the first "e" is written.
    handshakeState(role r, dhKeyPair localStatic, std::span<const uint8_t> prologue = {},
                   std::optional<dhKeyPair> localEphemeral = std::nullopt);

    role localRole() const { return role_; }
    // True when the next step is ours to write.
    bool writeTurn() const;
    // All three messages done: split() may be called.
    bool complete() const { return step_ == 3; }
    bool failed() const { return failed_; }

    // Appends the next message, carrying `payload`, to `out`. The message (without any
    // framing the caller adds) must stay within maxMessageSize. On failure `out` may hold
    // part of a message, which the caller drops along with the handshake.
    boost::system::error_code writeMessage(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
    // Consumes the next message and returns the payload it carried.
    boost::system::result<std::vector<uint8_t>> readMessage(std::span<const uint8_t> message);

    // The remote's static key once its "s" has been read.
    const std::optional<dhPublicKey>& remoteStatic() const { return remoteStatic_; }
    const dhPublicKey& localStatic() const { return static_.publicKey(); }
    const hashValue& handshakeHash() const { return symmetric_.handshakeHash(); }
    // The transport ciphers for our role; only once complete().
    boost::system::result<transportCiphers> split();

private:
    enum class token { e, s, ee, es, se };
    static std::span<const token> pattern(int step);
    boost::system::error_code mixDh(token t);
    boost::system::error_code fail(boost::system::error_code ec);

    role role_;
    symmetricState symmetric_;
    dhKeyPair static_;
    std::optional<dhKeyPair> ephemeral_;
    std::optional<dhPublicKey> remoteStatic_;
    std::optional<dhPublicKey> remoteEphemeral_;
    int step_ = 0;
    bool failed_ = false;
};

}  // namespace p2p::noise
