#pragma once
// Test bytes, reading a byteStream to its end and writing one in uneven pieces, for the tests
// of the stacks under the streams (security, muxers, transports).

#include "p2p/core/byte_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace p2p::testing {

// `n` bytes from a xorshift generator started at `seed`: different for every seed, and cheap
// enough for tens of MiB under the sanitizers.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

// Reads until the stream ends, `readSize` bytes at most at a time. The error is how it ended:
// eof after the peer's orderly end.
inline awaitable<std::pair<error_code, std::vector<uint8_t>>> readToEnd(std::shared_ptr<byteStream> s,
                                                                        size_t readSize = 65536) {
    std::vector<uint8_t> out, buffer(readSize);
    for (;;) {
        auto [ec, n] = co_await s->asyncReadSome(asio::buffer(buffer));
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) co_return std::pair{ec, std::move(out)};
    }
}

// Writes `data` in uneven pieces (piece, 2 x piece ... 5 x piece, then again), so writes and
// the frames or packets under them cut the bytes at changing places; then ends our direction.
// The caller keeps `data` alive until this returns.
inline awaitable<error_code> writeInPiecesThenClose(std::shared_ptr<byteStream> s,
                                                    std::span<const uint8_t> data, size_t piece) {
    size_t at = 0, step = 1;
    while (at < data.size()) {
        size_t n = std::min(data.size() - at, piece * step);
        step = step % 5 + 1;
        auto ec = co_await s->asyncWrite(asio::buffer(data.data() + at, n));
        if (ec) co_return ec;
        at += n;
    }
    co_return co_await s->asyncCloseWrite();
}

}  // namespace p2p::testing
