#pragma once
// A gzip compressor for streams that receivers read while they grow: the input is cut into
// blocks compressed at the fastest level on worker threads, one per processor, and the
// pieces are joined into one ordinary gzip stream (RFC 1952). Each block is primed with the
// last 32 KiB before it as its dictionary, so parallelism costs little compression; each
// block ends byte-aligned (a sync flush), so any prefix of whole blocks is a valid deflate
// prefix, and flush() can push out everything written so far without ending the stream.
//
// Compressed bytes go to the destination on the caller's thread, in order, during write(),
// flush() and close(); memory is bounded by the blocks in flight (two per worker).
//
// Thread-safety: one thread at a time calls write, flush and close. The first destination
// or compression error is sticky: every later call returns it.

#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace moravine {

// Blocks of this many input bytes are compressed independently.
inline constexpr size_t packageGzipBlockSize = 1048576;

class packageGzipWriter final : public byteWriter {
public:
    ~packageGzipWriter() override;
    packageGzipWriter(const packageGzipWriter&) = delete;
    packageGzipWriter& operator=(const packageGzipWriter&) = delete;

    ioResult write(std::span<const uint8_t> bytes) override;
    // Compresses what is buffered and writes every compressed byte so far to the destination.
    error flush();
    // Flushes, then ends the stream with a final empty block and the gzip trailer. The workers
    // stop; later writes fail with "gzip writer is closed". A second close returns the first
    // close's result.
    error close();

    // Input bytes taken and compressed bytes written to the destination so far.
    uint64_t bytesIn() const { return totalIn_; }
    uint64_t bytesOut() const { return totalOut_; }

private:
    friend result<std::unique_ptr<packageGzipWriter>> newPackageGzipWriter(byteWriter&, size_t, unsigned);
    struct block;
    packageGzipWriter(byteWriter& destination, size_t blockSize);
    error start(unsigned workers);
    void stopWorkers();
    void workerLoop();
    // Hands the current block to the workers; writes out the oldest while too many are in flight.
    error submit();
    // Waits for the oldest block in flight and writes its bytes out.
    error drainOldest();
    error emit(std::span<const uint8_t> bytes);

    byteWriter& destination_;
    size_t blockSize_;
    size_t maxInFlight_ = 2;
    std::unique_ptr<block> current_;
    std::vector<uint8_t> history_;  // the last 32 KiB of input before current_
    std::deque<std::unique_ptr<block>> inFlight_;
    std::vector<std::unique_ptr<block>> spare_;
    uint32_t crc_ = 0;
    uint64_t totalIn_ = 0;
    uint64_t totalOut_ = 0;
    bool headerWritten_ = false;
    bool closed_ = false;
    error err_;
    error closeResult_;

    // Shared with the workers.
    std::mutex mu_;
    std::condition_variable work_;  // a block is waiting, or the workers are to stop
    std::condition_variable done_;  // a block was compressed
    std::deque<block*> pending_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// A compressor writing into `destination`, with `workers` compressing threads (0: as many as
// the process may use processors). Nothing is written before the first flush or close, so
// making one never blocks on the destination. Errors: the thread start's.
result<std::unique_ptr<packageGzipWriter>> newPackageGzipWriter(byteWriter& destination,
                                                                size_t blockSize = packageGzipBlockSize,
                                                                unsigned workers = 0);

}  // namespace moravine
