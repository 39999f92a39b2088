#include "src/protocol/framed_data_reader.hpp"

#include "src/protocol/frame.hpp"

#include <algorithm>
#include <array>

namespace moravine::wire {

ioResult framedDataReader::read(std::span<uint8_t> buffer) {
    if (done_) return {0, endOfData()};
    if (failed_) return {0, failed_};
    if (buffer.empty()) return {};
    if (remaining_ == 0) {
        std::array<uint8_t, lengthPrefixSize> header{};
        if (auto err = readFull(reader_, header)) {
            // A clean end before the first header byte is the end of the data; readFull has
            // already turned an end inside the header into an unexpected end.
            if (!isEndOfData(err)) failed_ = err;
            return {0, err};
        }
        uint32_t n =
            uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 | uint32_t{header[2]} << 8 | header[3];
        if (n == 0) {
            done_ = true;
            return {0, endOfData()};
        }
        if (n > maxDataChunkSize) {
            failed_ = error("invalid data chunk size");
            return {0, failed_};
        }
        remaining_ = n;
    }
    size_t want = std::min<size_t>(remaining_, buffer.size());
    ioResult r = readFullCounted(reader_, buffer.first(want));
    remaining_ -= static_cast<uint32_t>(r.count);
    if (r.err) {
        // The chunk announced more bytes, so any end here is an unexpected one.
        failed_ = isEndOfData(r.err) ? unexpectedEnd() : r.err;
        r.err = failed_;
    }
    return r;
}

}  // namespace moravine::wire
