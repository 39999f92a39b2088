#pragma once
// The transport phase of a Noise channel without I/O (libp2p noise spec, "Wire Format"):
// every message is a 2-byte big-endian length, then a ChaChaPoly ciphertext of at most
// 65535 bytes including its 16-byte tag, so one frame carries at most 65519 plaintext bytes.
//
// frameSealer turns plaintext into frames, several per batch, in one reusable buffer, so a
// large write costs one underlying write per batch and no allocation once warmed up.
// frameOpener takes raw bytes into its own buffer and hands out plaintext, decrypting
// frames in place, or straight into the caller's buffer when a whole frame fits there.
// Neither is thread-safe; each owns the cipher state of its direction.

#include "p2p/security/noise/cipher_state.hpp"
#include "p2p/security/noise/handshake.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace p2p::noise {

inline constexpr size_t lengthPrefixSize = 2;
inline constexpr size_t maxFrameSize = lengthPrefixSize + maxMessageSize;

// Writes the 2-byte big-endian length of a Noise message.
inline void putLength(uint8_t* at, size_t length) {
    at[0] = static_cast<uint8_t>(length >> 8);
    at[1] = static_cast<uint8_t>(length);
}
inline size_t getLength(const uint8_t* at) {
    return (size_t{at[0]} << 8) | at[1];
}

class frameSealer {
public:
    // Frames per batch: 4 full frames make a 256 KiB write, enough to amortise the system
    // call against the cost of sealing, without holding megabytes per connection.
    static constexpr size_t framesPerBatch = 4;
    static constexpr size_t batchPlaintext = framesPerBatch * maxPlaintextSize;

    explicit frameSealer(cipherState cipher) : cipher_(std::move(cipher)) {}

    // Seals the first min(plaintext.size(), batchPlaintext) bytes into frames and returns
    // them, valid until the next call; `consumed` tells how much plaintext went in. Empty
    // plaintext gives no frame. Fails with errc::nonceExhausted once the nonces run out;
    // the sealer is then unusable.
    boost::system::result<std::span<const uint8_t>> seal(std::span<const uint8_t> plaintext,
                                                         size_t& consumed);

    // Number of frames sealed so far (the sending nonce).
    uint64_t framesSealed() const { return cipher_.nonce(); }

private:
    cipherState cipher_;
    std::vector<uint8_t> buffer_;
};

class frameOpener {
public:
    // The buffer starts at one full frame and grows to this once a read fills it, which
    // only happens during bulk transfer.
    static constexpr size_t maxBufferSize = 4 * maxFrameSize;

    explicit frameOpener(cipherState cipher) : cipher_(std::move(cipher)) {}

    // Copies available plaintext into `out` and returns how many bytes it copied; 0 means
    // more raw bytes are needed (or `out` is empty). Errors (errc::frameTooShort,
    // errc::decryptFailed, errc::nonceExhausted) are final; plaintext authenticated before
    // the failing frame is still handed out first.
    boost::system::result<size_t> read(std::span<uint8_t> out);

    // Where the next raw bytes go; never empty. Call only after read() returned 0.
    std::span<uint8_t> receiveSpace();
    // Records that `n` bytes were written into the last receiveSpace().
    void received(size_t n);

    // True while a frame has started but not fully arrived: an end of stream now is a
    // truncation, not an orderly close.
    bool midFrame() const { return start_ != end_; }
    bool hasPlaintext() const { return plainBegin_ != plainEnd_; }

private:
    cipherState cipher_;
    std::vector<uint8_t> buffer_;
    // Raw bytes not yet opened: [start_, end_).
    size_t start_ = 0;
    size_t end_ = 0;
    // A frame opened in place whose plaintext is not yet handed out: [plainBegin_, plainEnd_).
    size_t plainBegin_ = 0;
    size_t plainEnd_ = 0;
    boost::system::error_code error_;
    bool lastReceiveFilled_ = false;
};

}  // namespace p2p::noise
