#pragma once
// A byte stream for fuzz targets: the peer hands out the fuzz input in reads of a chosen
// size, then an orderly end, and swallows whatever is written to it.

#include "p2p/core/byte_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace p2p::fuzzing {

// The read size a target takes from the low three bits of its first input byte: single bytes,
// pieces that split varints and frames, and everything at once.
inline size_t readSizeFor(uint8_t control) {
    static constexpr size_t sizes[] = {1, 2, 3, 7, 12, 100, 2048, SIZE_MAX};
    return sizes[control & 7];
}

class feedStream : public byteStream {
public:
    feedStream(asio::io_context& io, std::span<const uint8_t> input, size_t chunk)
        : io_(io), input_(input), chunk_(chunk) {}

    executor getExecutor() override { return io_.get_executor(); }

    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override {
        // Let the rest of the session run between reads, as a real socket would.
        co_await asio::post(io_, useAwaitable);
        if (closed_) co_return ioResult{asio::error::operation_aborted, 0};
        if (input_.empty()) co_return ioResult{asio::error::eof, 0};
        size_t n = std::min({buffer.size(), input_.size(), chunk_});
        std::memcpy(buffer.data(), input_.data(), n);
        input_ = input_.subspan(n);
        co_return ioResult{error_code{}, n};
    }

    awaitable<error_code> asyncWrite(asio::const_buffer) override {
        co_return closed_ ? error_code(asio::error::broken_pipe) : error_code{};
    }
    awaitable<error_code> asyncCloseWrite() override { co_return error_code{}; }
    void close() override { closed_ = true; }

private:
    asio::io_context& io_;
    std::span<const uint8_t> input_;
    size_t chunk_;
    bool closed_ = false;
};

}  // namespace p2p::fuzzing
