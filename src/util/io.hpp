#pragma once
// Blocking byte streams. The transfer protocol's framing is written against these two
// interfaces; peer streams, HTTP bodies, files and in-memory buffers implement them.
//
// Contract: a reader or writer object is used by one thread at a time. Calls block until
// they can report progress or failure; neither interface owns or closes the underlying
// resource.

#include "src/util/error.hpp"
#include "src/util/io_errors.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace moravine {

// Outcome of one read or write: the bytes moved and the error, if any. Both can be set
// at once (some bytes moved, then the stream failed).
struct ioResult {
    size_t count = 0;
    error err;
};

class byteReader {
public:
    virtual ~byteReader() = default;

    // Reads between 1 and buffer.size() bytes into the front of `buffer`. At the end of the
    // data it returns 0 bytes and endOfData(). An empty buffer may return 0 bytes and no error.
    virtual ioResult read(std::span<uint8_t> buffer) = 0;
};

class byteWriter {
public:
    virtual ~byteWriter() = default;

    // Writes all of `bytes` or fails; a count below bytes.size() comes with an error.
    virtual ioResult write(std::span<const uint8_t> bytes) = 0;
};

// The orderly end of a stream (text "EOF").
error endOfData();
// True for endOfData() itself and for an end-of-file code from Asio or Beast; false for any
// error that wraps one, so a prefixed error never looks like a clean end.
bool isEndOfData(const error& err);
// A stream that ended inside a unit that had to arrive whole (text "unexpected EOF").
error unexpectedEnd();
// True for unexpectedEnd() itself; false for any error that wraps it.
bool isUnexpectedEnd(const error& err);
// A writer that accepted fewer bytes than given without saying why (text "short write").
error shortWrite();

// Fills `buffer` completely. Returns endOfData() if the stream ended before the first byte,
// unexpectedEnd() if it ended after some, and any other error unchanged. `count` tells how
// many bytes arrived.
ioResult readFullCounted(byteReader& reader, std::span<uint8_t> buffer);
// The same without the count.
error readFull(byteReader& reader, std::span<uint8_t> buffer);

}  // namespace moravine
