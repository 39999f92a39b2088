#pragma once
// Decompresses gzip bytes as they are written and passes the plain bytes on: the writer's
// side of decoding, for a sink that is handed bytes (an archive unpacked as it arrives).
// Concatenated members decode as one stream, as gzip -d does.
//
// Thread-safety: one thread at a time. The first error is sticky.

#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <zlib.h>

#include <vector>

namespace moravine {

class gzipInflateWriter final : public byteWriter {
public:
    explicit gzipInflateWriter(byteWriter& destination);
    ~gzipInflateWriter() override;
    gzipInflateWriter(const gzipInflateWriter&) = delete;
    gzipInflateWriter& operator=(const gzipInflateWriter&) = delete;

    ioResult write(std::span<const uint8_t> bytes) override;
    // The compressed stream ended: "gzip: unexpected end of data" unless its last member was
    // whole.
    error finish();

private:
    byteWriter& destination_;
    z_stream z_{};
    bool ready_ = false;
    bool memberEnded_ = false;  // the last member's trailer arrived and nothing followed yet
    std::vector<uint8_t> out_;
    error failed_;
};

}  // namespace moravine
