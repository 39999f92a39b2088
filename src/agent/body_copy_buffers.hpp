#pragma once
// The buffers through which the website's part and entry bodies are copied into a session.
//
// Copying through 4 MiB at a time keeps a fast upload to few large writes, but a body that
// trickles needs no more than what one read brings (the HTTP parser hands out 64 KiB at
// most per socket read). So each copy starts with a small buffer of its own and moves to a
// large one only once a read has filled the small one; the large ones come from a pool of
// fixed size shared by the whole agent. When the pool is empty the copy keeps its small
// buffer: slower, never refused. Memory: count × 4 MiB for the pool, plus 64 KiB per body in
// flight (512 bodies trickling take 32 MiB, not 2 GiB).
//
// Thread-safety: the pool may be used from any thread; a bodyCopyBuffer belongs to one copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace moravine {

class copyBufferPool {
public:
    copyBufferPool(size_t bufferSize, size_t count) : bufferSize_(bufferSize), count_(count) {}
    copyBufferPool(const copyBufferPool&) = delete;
    copyBufferPool& operator=(const copyBufferPool&) = delete;

    // A buffer of bufferSize bytes, given back when the handle goes; null when all are taken.
    std::shared_ptr<std::vector<uint8_t>> tryTake();
    size_t bufferSize() const { return bufferSize_; }
    // Buffers handed out now (for tests and diagnostics).
    size_t taken() const;

private:
    const size_t bufferSize_;
    const size_t count_;
    mutable std::mutex mu_;
    size_t taken_ = 0;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;  // allocated once, kept for reuse
};

// The copy buffer of one body: small at first, a pooled large one once the body flows fast.
class bodyCopyBuffer {
public:
    explicit bodyCopyBuffer(copyBufferPool& pool) : pool_(pool), small_(smallSize) {}

    // Where the next read goes.
    std::span<uint8_t> space() { return large_ ? std::span<uint8_t>(*large_) : std::span<uint8_t>(small_); }
    // After a read of n bytes into space(): a full small buffer asks the pool for a large one.
    void noteRead(size_t n) {
        if (!large_ && n == small_.size()) large_ = pool_.tryTake();
    }

    static constexpr size_t smallSize = 64 * 1024;

private:
    copyBufferPool& pool_;
    std::vector<uint8_t> small_;
    std::shared_ptr<std::vector<uint8_t>> large_;
};

}  // namespace moravine
