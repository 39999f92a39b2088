#pragma once
// gzip streams made in the test process with zlib's deflate, as a website's CompressionStream
// or gzip(1) would make them, for decoders and receivers to take apart.

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace moravine::testing {

// One gzip member holding `content`.
inline std::string gzipBytes(std::string_view content, int level = 6) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "deflateInit2";
        return {};
    }
    std::string out(deflateBound(&z, content.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text that compresses well, like the documents people send.
inline std::string compressibleText(size_t n) {
    std::string text;
    text.reserve(n + 64);
    for (size_t line = 0; text.size() < n; ++line)
        text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
    text.resize(n);
    return text;
}

}  // namespace moravine::testing
