/*
 * Stores a byte queue as a deque of fixed blocks, addressed by offsets counted from the start of
 * the front block. append fills the last block and adds new ones, pieces maps a range onto the
 * blocks without copying, peek copies through pieces, and consume frees blocks from the front.
 */
#include "p2p/transport/quic/chunk_queue.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace p2p::quic {

void chunkQueue::append(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        size_t end = head_ + size_;  // offset of the first free byte, counted from blocks_.front()
        // Bytes taken in the last block, including consumed ones. With head_ 100 and size_ 69900
        // over two blocks, end is 70000 and used is 70000 - 65536 = 4464.
        size_t used = end - (blocks_.empty() ? 0 : (blocks_.size() - 1) * blockSize);
        if (blocks_.empty() || used == blockSize) {
            blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(blockSize));
            used = 0;
        }
        size_t n = std::min(bytes.size(), blockSize - used);
        std::memcpy(blocks_.back().get() + used, bytes.data(), n);
        size_ += n;
        bytes = bytes.subspan(n);
    }
}

size_t chunkQueue::peek(std::span<uint8_t> out) const {
    std::span<const uint8_t> parts[8];
    size_t copied = 0;
    while (copied < out.size() && copied < size_) {
        // At most eight pieces come back per call, so a larger read takes further rounds, each
        // resuming at copied.
        size_t count = pieces(copied, parts);
        for (size_t i = 0; i < count && copied < out.size(); ++i) {
            size_t n = std::min(parts[i].size(), out.size() - copied);
            std::memcpy(out.data() + copied, parts[i].data(), n);
            copied += n;
        }
    }
    return copied;
}

size_t chunkQueue::pieces(size_t offset, std::span<std::span<const uint8_t>> out) const {
    size_t count = 0;
    size_t position = head_ + offset;  // counted from the start of blocks_.front()
    size_t end = head_ + size_;
    while (count < out.size() && position < end) {
        size_t block = position / blockSize;
        size_t within = position % blockSize;
        size_t n = std::min(blockSize - within, end - position);
        out[count++] = {blocks_[block].get() + within, n};
        position += n;
    }
    return count;
}

void chunkQueue::consume(size_t n) {
    assert(n <= size_);
    // Where assert is compiled out, the clamp keeps size_ from wrapping below zero.
    n = std::min(n, size_);
    head_ += n;
    size_ -= n;
    // Restores head_ < blockSize, which append and pieces count on: head_ 70000 frees one block
    // and becomes 4464.
    while (head_ >= blockSize) {
        blocks_.pop_front();
        head_ -= blockSize;
    }
    if (size_ == 0) {
        // Keep one block for the next append rather than freeing and reallocating it.
        while (blocks_.size() > 1) blocks_.pop_back();
        head_ = 0;
    }
}

void chunkQueue::clear() {
    blocks_.clear();
    head_ = 0;
    size_ = 0;
}

}  // namespace p2p::quic
