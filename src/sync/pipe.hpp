#pragma once
// An in-memory synchronous pipe: the bytes of a write go straight into the reader's buffer,
// so the pipe holds no data of its own and a writer moves at the speed of its reader.
//
// - write returns once the reader has taken all of its bytes (in one or several reads);
//   concurrent writes are served one at a time, each whole before the next.
// - read returns the bytes of the current write, at most as many as asked for.
// - closing the writer without an error: the reader sees endOfData() once everything written
//   has been read; with an error: the reader's next read fails with that error.
// - closing the reader with an error: the pending and all later writes fail with it; without
//   one: they fail with closedPipe().
// The first close of each end counts; later closes of that end change nothing.
//
// Thread-safety: every member may be called from any thread; one reading thread at a time.

#include "src/sync/errors.hpp"
#include "src/util/io.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace moravine {

// "io: read/write on closed pipe": a write after the reader went away without saying why,
// and any use of an end after it was closed.
const error& closedPipe();

class pipeState;

class pipeReader final : public byteReader {
public:
    explicit pipeReader(std::shared_ptr<pipeState> state) : state_(std::move(state)) {}
    ioResult read(std::span<uint8_t> buffer) override;
    // Ends reading; writers fail with `why`, or with closedPipe() when it is empty.
    void close(const error& why = {});

private:
    std::shared_ptr<pipeState> state_;
};

class pipeWriter final : public byteWriter {
public:
    explicit pipeWriter(std::shared_ptr<pipeState> state) : state_(std::move(state)) {}
    ioResult write(std::span<const uint8_t> bytes) override;
    // Ends writing; the reader sees the end of the data, or `why` when it is set.
    void close(const error& why = {});

private:
    std::shared_ptr<pipeState> state_;
};

struct pipeEnds {
    std::shared_ptr<pipeReader> reader;
    std::shared_ptr<pipeWriter> writer;
};

pipeEnds makePipe();

}  // namespace moravine
