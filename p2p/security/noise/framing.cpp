/*
 * Splits outgoing plaintext into encrypted frames and turns a stream of raw bytes back into
 * plaintext. On the receiving side the caller loops: read() until it returns 0, then fill
 * receiveSpace(), report the count with received(), and read again. Frames must be opened in the
 * order they were sealed, because each one uses the next counter value of its cipher.
 */
#include "p2p/security/noise/framing.hpp"

#include "p2p/security/noise/errors.hpp"

#include <algorithm>
#include <cstring>

namespace p2p::noise {

boost::system::result<std::span<const uint8_t>> frameSealer::seal(std::span<const uint8_t> plaintext,
                                                                  size_t& consumed) {
    consumed = 0;
    size_t take = std::min(plaintext.size(), batchPlaintext);
    // Rounds up to whole frames. For 100000 bytes, frames is 2 and needed is 100000 + 2 * 18 =
    // 100036; the loop then seals chunks of 65519 and 34481 bytes.
    size_t frames = (take + maxPlaintextSize - 1) / maxPlaintextSize;
    size_t needed = take + frames * (lengthPrefixSize + tagLength);
    // Grows to the largest batch seen and stays there: steady traffic allocates nothing.
    if (buffer_.size() < needed) buffer_.resize(needed);
    uint8_t* out = buffer_.data();
    size_t used = 0;
    while (consumed < take) {
        size_t chunk = std::min(take - consumed, maxPlaintextSize);
        putLength(out + used, chunk + tagLength);
        auto ec = cipher_.encrypt({}, plaintext.subspan(consumed, chunk), out + used + lengthPrefixSize);
        if (ec) {
            // Frames already sealed in this batch are dropped, so the caller is told that nothing
            // went in.
            consumed = 0;
            return ec;
        }
        used += lengthPrefixSize + chunk + tagLength;
        consumed += chunk;
    }
    return std::span<const uint8_t>(out, used);
}

boost::system::result<size_t> frameOpener::read(std::span<uint8_t> out) {
    size_t copied = 0;
    while (copied < out.size()) {
        // Leftover plaintext goes out before the stored error is looked at and before another
        // frame is opened, which keeps the byte order and leaves room for one pending range only.
        if (plainBegin_ != plainEnd_) {
            size_t n = std::min(plainEnd_ - plainBegin_, out.size() - copied);
            std::memcpy(out.data() + copied, buffer_.data() + plainBegin_, n);
            plainBegin_ += n;
            copied += n;
            continue;
        }
        if (error_) break;
        size_t available = end_ - start_;
        if (available < lengthPrefixSize) break;
        size_t length = getLength(buffer_.data() + start_);
        if (length < tagLength) {
            error_ = errc::frameTooShort;
            break;
        }
        if (available < lengthPrefixSize + length) break;
        auto frame = std::span<const uint8_t>(buffer_.data() + start_ + lengthPrefixSize, length);
        size_t plainLength = length - tagLength;
        // A frame with no plaintext (length 16) also takes this branch: it is authenticated and
        // skipped, and the loop goes on to the next frame.
        if (plainLength <= out.size() - copied) {
            // The whole frame fits the caller's buffer: decrypt straight into it.
            if (auto ec = cipher_.decrypt({}, frame, out.data() + copied)) {
                error_ = ec;
                break;
            }
            copied += plainLength;
        } else {
            // The plaintext lands where the ciphertext was. It stays there, behind start_, until
            // later passes have copied it out, so the buffer must not be refilled before then.
            auto* at = buffer_.data() + start_ + lengthPrefixSize;
            if (auto ec = cipher_.decrypt({}, frame, at)) {
                error_ = ec;
                break;
            }
            plainBegin_ = start_ + lengthPrefixSize;
            plainEnd_ = plainBegin_ + plainLength;
        }
        start_ += lengthPrefixSize + length;
    }
    // If bytes were copied before the failure they are returned now, and the stored error comes
    // out on the next call.
    if (copied == 0 && error_) return error_;
    return copied;
}

std::span<uint8_t> frameOpener::receiveSpace() {
    if (buffer_.empty()) buffer_.resize(maxFrameSize);
    if (lastReceiveFilled_ && buffer_.size() < maxBufferSize) buffer_.resize(maxBufferSize);
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (start_ > 0) {
        // Move the partial frame to the front only when the space behind it cannot take the
        // rest of that frame; otherwise keep appending and save the copy.
        size_t available = end_ - start_;
        // With fewer than two bytes the length is still unknown, so the largest possible frame is
        // assumed.
        size_t frameEnd = available >= lengthPrefixSize
                              ? lengthPrefixSize + getLength(buffer_.data() + start_)
                              : maxFrameSize;
        if (buffer_.size() - start_ < frameEnd) {
            std::memmove(buffer_.data(), buffer_.data() + start_, available);
            start_ = 0;
            end_ = available;
        }
    }
    return std::span<uint8_t>(buffer_.data() + end_, buffer_.size() - end_);
}

void frameOpener::received(size_t n) {
    // Compared before end_ moves: a read that reached the end of the buffer suggests more data is
    // waiting, and the next receiveSpace() enlarges the buffer.
    lastReceiveFilled_ = n > 0 && end_ + n == buffer_.size();
    end_ += n;
}

}  // namespace p2p::noise
