#pragma once
// A FIFO of bytes kept in fixed-size blocks that never move once written. ngtcp2 keeps
// pointers into the stream data it has sent until the peer acknowledges it (it retransmits
// from them), so a stream's send queue cannot compact or reallocate; the receive side uses
// the same queue. No I/O; one owner, one thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace p2p::quic {

class chunkQueue {
public:
    // One allocation per 64 KiB: about 45 full-size QUIC packets.
    static constexpr size_t blockSize = 64 * 1024;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Appends all of `bytes`.
    void append(std::span<const uint8_t> bytes);
    // Copies up to out.size() bytes from the front without consuming them; returns the count.
    size_t peek(std::span<uint8_t> out) const;
    // Fills `out` with contiguous pieces covering the bytes from `offset` (counted from the
    // front) towards the back; returns how many pieces it filled. The pieces stay valid until
    // those bytes are consumed.
    size_t pieces(size_t offset, std::span<std::span<const uint8_t>> out) const;
    // Drops `n` (at most size()) bytes from the front.
    void consume(size_t n);
    // Drops everything.
    void clear();

private:
    std::deque<std::unique_ptr<uint8_t[]>> blocks_;
    size_t head_ = 0;  // offset of the first byte in blocks_.front()
    size_t size_ = 0;
};

}  // namespace p2p::quic
