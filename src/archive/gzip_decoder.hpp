#pragma once
// A gzip stream (RFC 1952) decoded as it is read: the decompressed bytes of a byteReader that
// carries gzip, through zlib's inflate. Members that follow one another are read as one
// stream, as gzip(1) does. Memory: zlib's state with its 32 KiB window and one input buffer
// of gzipInputBufferSize bytes; the source is never read beyond what inflate asked for in
// one refill, so a source limited to the body never touches what follows it.
//
// Contract: used by one thread at a time; the source must outlive the decoder and is never
// closed by it. Errors:
// - start() or the first read: "gzip: ..." with zlib's reason for a bad header, endOfData()
//   for a source with no byte at all, unexpectedEnd() for one that ends inside the header;
// - read(): "gzip: ..." with zlib's reason for corrupt data or a wrong checksum or length,
//   unexpectedEnd() when the source ends before the stream does, the source's own errors
//   unchanged. After an error every later read returns the same error.

#include "src/util/io.hpp"

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace moravine {

inline constexpr size_t gzipInputBufferSize = 65536;

class gzipDecoder final : public byteReader {
public:
    explicit gzipDecoder(byteReader& source);
    ~gzipDecoder() override;
    gzipDecoder(const gzipDecoder&) = delete;
    gzipDecoder& operator=(const gzipDecoder&) = delete;

    // Reads the gzip header now and checks it; nothing of the content is decoded yet.
    error start();
    ioResult read(std::span<uint8_t> buffer) override;
    // Releases nothing the destructor would not; reports the error that stopped decoding, if
    // one did. Reading after close is not allowed.
    error close();

private:
    // Refills the input buffer with one read of the source; false at the end of the source
    // or on its error (kept in sourceErr_).
    bool refill();
    error fail(error why);
    error zlibError(int rc) const;

    byteReader& source_;
    z_stream z_{};
    gz_header head_{};
    bool initialised_ = false;
    bool headerDone_ = false;
    bool sourceEnded_ = false;
    bool ended_ = false;
    bool memberEnded_ = false;
    uint64_t consumed_ = 0;  // input bytes handed to inflate so far
    error sourceErr_;
    error failed_;
    std::vector<uint8_t> input_;
};

}  // namespace moravine
