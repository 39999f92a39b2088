#pragma once
// Reads a source ahead of its consumer on a thread of its own, into a ring of a few pieces,
// so the source's waits (a peer stream, a cold disk, an uploader) overlap the consumer's
// work (hashing, decoding, writing) instead of adding to it. Memory stays at
// pieces × pieceSize bytes whatever the length of the data.
//
// - Bytes come out in order; after the last of them, the source's end (endOfData()) or its
//   error. Each source read is handed on as soon as it returns, so a source that trickles is
//   followed at once, and a consumer that was busy takes everything waiting in one piece.
// - With a limit, the source is read up to that many bytes and no further: what follows on
//   it (a completion frame behind a plain body) stays unread for the consumer's own reads.
// - The source belongs to the reading thread until the consumer has been handed the end or
//   the error (the thread has ended by then), or until stop() has returned.
// - stop(), also on destruction, ends the reading thread. Before the source's end or error
//   it calls `interrupt`, which must wake a source read that may wait (reset the stream,
//   close the pipe, end a context); a source whose reads always return (a file) needs none.
//
// Thread-safety: one consuming thread, which also calls stop().

#include "src/files/files.hpp"
#include "src/util/io.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace moravine {

class readAheadReader final : public byteReader {
public:
    struct options {
        // The largest source read and the largest piece lent: a lent piece fits one data chunk.
        size_t pieceSize = copyBufferSize;
        // The ring holds this many pieces; three let the source run a piece ahead while the
        // consumer works on one and another waits.
        size_t pieces = 3;
        std::optional<int64_t> limit;
        std::function<void()> interrupt;
    };

    // Starts reading at once. `source` must outlive the reader or its stop().
    readAheadReader(byteReader& source, options opts);
    ~readAheadReader() override;
    readAheadReader(const readAheadReader&) = delete;
    readAheadReader& operator=(const readAheadReader&) = delete;

    struct piece {
        std::span<const uint8_t> bytes;  // empty once the data has ended or failed
        error err;                       // endOfData() or the source's error, with no bytes
    };
    // The next bytes in the ring, at most pieceSize, lent until the next lend(), read() or
    // stop(): writing them out costs no copy.
    piece lend();
    // Copies the next bytes into `buffer`.
    ioResult read(std::span<uint8_t> buffer) override;
    // Ends reading ahead; the source is no longer touched once it returns.
    void stop();

    // Bytes handed to the consumer so far.
    int64_t passed() const { return passed_; }

private:
    void run();
    // Waits for bytes (at most `most`, contiguous in the ring) or the end.
    piece acquire(size_t most);
    void release(size_t n);

    byteReader& source_;
    options opts_;
    std::vector<uint8_t> ring_;

    std::mutex mu_;
    std::condition_variable changed_;
    uint64_t readPos_ = 0;   // consumed up to here
    uint64_t writePos_ = 0;  // filled up to here
    bool consumerWaiting_ = false;
    bool producerWaiting_ = false;
    bool stopping_ = false;
    bool finished_ = false;  // the thread has seen the end or an error: `end_`
    error end_;

    size_t lent_ = 0;  // bytes of the piece the consumer holds
    int64_t passed_ = 0;
    bool joined_ = false;
    std::thread thread_;  // last: starts once everything above is set up
};

}  // namespace moravine
