// A peer's bytes through the gzip decoder that `receive` and the agent's downloads use.
// First input byte: bits 0-2 how many bytes one source read returns, bits 3-5 the size of the
// decoder's reads, bit 6 the mode:
//   0  the rest is the gzip stream as the peer sent it;
//   1  the rest is content the target compresses with zlib first (as one or two members),
//      so the decoder runs to the trailer checks and must return exactly that content.
// Decoding stops after a bound of output, so a small bomb input cannot stall the run.

#include "fuzz/chunk_reader.hpp"
#include "src/archive/gzip_decoder.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace moravine;
using bytes = std::vector<uint8_t>;

constexpr size_t outputBound = size_t{4} << 20;

void check(bool condition) {
    if (!condition) std::abort();
}

bytes gzipOf(std::span<const uint8_t> content, int level) {
    z_stream z{};
    check(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    bytes out(deflateBound(&z, content.size()) + 32);
    z.next_in = const_cast<Bytef*>(content.data());
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    check(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Everything the decoder yields, or an error; reads of `readSize` bytes.
struct decoded {
    bytes content;
    bool failed = false;
};

decoded decode(std::span<const uint8_t> stream, size_t chunk, size_t readSize) {
    fuzzing::chunkReader source(stream, chunk);
    gzipDecoder decoder(source);
    decoded out;
    bytes buffer(readSize);
    while (out.content.size() < outputBound) {
        auto r = decoder.read(buffer);
        check(r.count <= buffer.size());
        out.content.insert(out.content.end(), buffer.begin(), buffer.begin() + static_cast<long>(r.count));
        if (r.err) {
            out.failed = !isEndOfData(r.err);
            // After an error every later read returns the same error, and no byte.
            auto again = decoder.read(buffer);
            check(again.count == 0 && again.err.text() == r.err.text());
            break;
        }
    }
    (void)decoder.close();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static constexpr size_t chunks[] = {1, 2, 3, 10, 100, 4096, 65536, SIZE_MAX};
    static constexpr size_t reads[] = {1, 7, 64, 512, 4096, 16384, 65536, 262144};
    size_t chunk = chunks[data[0] & 7];
    size_t readSize = reads[(data[0] >> 3) & 7];
    std::span<const uint8_t> input(data + 1, size - 1);
    if (!(data[0] & 0x40)) {
        (void)decode(input, chunk, readSize);
        return 0;
    }
    // Two members when the content is long enough to split: gzip(1) reads them as one.
    size_t half = input.size() > 16 ? input.size() / 2 : input.size();
    bytes stream = gzipOf(input.first(half), half % 10);
    auto second = gzipOf(input.subspan(half), 6);
    if (half < input.size()) stream.insert(stream.end(), second.begin(), second.end());
    auto out = decode(stream, chunk, readSize);
    check(!out.failed && out.content == bytes(input.begin(), input.end()));
    return 0;
}
