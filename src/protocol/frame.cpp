#include "src/protocol/frame.hpp"

#include <algorithm>
#include <array>

namespace moravine::wire {

namespace {

std::array<uint8_t, lengthPrefixSize> lengthPrefix(uint32_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

// Writes all of `bytes`; a writer that takes fewer without an error broke its contract.
error writeAll(byteWriter& writer, std::span<const uint8_t> bytes) {
    ioResult r = writer.write(bytes);
    if (r.err) return r.err;
    if (r.count < bytes.size()) return shortWrite();
    return {};
}

}  // namespace

error writeFrameBody(byteWriter& writer, std::string_view body) {
    if (body.size() > maxFrameSize) return error("frame too large");
    if (body.empty()) return error("invalid frame size");
    auto prefix = lengthPrefix(static_cast<uint32_t>(body.size()));
    if (auto err = writeAll(writer, prefix)) return err;
    return writeAll(writer, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

result<std::string> readFrameBody(byteReader& reader, size_t limit) {
    std::array<uint8_t, lengthPrefixSize> prefix{};
    if (auto err = readFull(reader, prefix)) return err;
    uint32_t n = uint32_t{prefix[0]} << 24 | uint32_t{prefix[1]} << 16 | uint32_t{prefix[2]} << 8 | prefix[3];
    if (n == 0 || n > std::min(limit, maxFrameSize)) return error("invalid frame size");
    // The buffer grows with what has arrived (doubling from frameBufferStart), never to the
    // announced size up front: a peer that sends only a length prefix pins a few KiB, not
    // 1 MiB, for as long as it stays silent.
    std::string body;
    while (body.size() < n) {
        const size_t have = body.size();
        const size_t step = std::min<size_t>(n - have, std::max(have, frameBufferStart));
        body.resize(have + step);
        if (auto err = readFull(reader, std::span(reinterpret_cast<uint8_t*>(body.data()) + have, step))) {
            // The announced body never completes: the stream still ended inside the frame.
            if (isEndOfData(err)) return unexpectedEnd();
            return err;
        }
    }
    return body;
}

error writeDataChunk(byteWriter& writer, std::span<const uint8_t> payload) {
    if (payload.size() > maxDataChunkSize) return error("data chunk is too large");
    auto prefix = lengthPrefix(static_cast<uint32_t>(payload.size()));
    if (auto err = writeAll(writer, prefix)) return err;
    if (payload.empty()) return {};
    return writeAll(writer, payload);
}

}  // namespace moravine::wire
