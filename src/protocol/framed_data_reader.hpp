#pragma once
// Turns a chunked body back into a plain byte sequence: hands out the payloads of the data
// chunks in order and reports endOfData() once the end marker has been read. One reader
// serves one body and is never reset. A single read never reaches past the current chunk,
// so after the end of data the stream sits exactly behind the end marker (where the
// completion frame follows).
//
// Errors: "invalid data chunk size" for a length above maxDataChunkSize, unexpectedEnd() when
// the stream ends inside a chunk header or payload, other stream errors unchanged. A stream
// that ends cleanly between two chunks reads as the end of data (the completion frame read
// that follows then fails). After any error other than the end of data the chunk framing is
// lost, so every later read returns that same error without touching the stream.

#include "src/util/io.hpp"

#include <cstdint>
#include <span>

namespace moravine::wire {

class framedDataReader : public byteReader {
public:
    // `reader` must outlive this object; it is only read, never closed.
    explicit framedDataReader(byteReader& reader) : reader_(reader) {}

    ioResult read(std::span<uint8_t> buffer) override;

    // Payload bytes of the current chunk not handed out yet; 0 between chunks.
    uint32_t remaining() const { return remaining_; }
    // Set once the end marker has been read.
    bool done() const { return done_; }

private:
    byteReader& reader_;
    uint32_t remaining_ = 0;
    bool done_ = false;
    error failed_;
};

}  // namespace moravine::wire
