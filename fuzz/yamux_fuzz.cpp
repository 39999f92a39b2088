// Feeds arbitrary bytes to a yamux session as if a peer sent them, while a small
// application accepts, reads, echoes and resets streams and opens one of its own.
// First input byte: bit 0 initiator, bits 1-3 how many bytes one read returns, bit 4 RTT
// probe, bit 5 reset accepted streams after their first read.

#include "p2p/muxer/yamux/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace {

using namespace p2p;

// The peer: hands out the fuzz input, then an orderly end; swallows what the session writes.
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

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

awaitable<void> serveStream(muxedStreamPtr s, bool resetAfterRead) {
    std::array<uint8_t, 4096> buffer;
    while (true) {
        auto [ec, n] = co_await s->asyncReadSome(asio::buffer(buffer));
        if (n > 0) {
            if (resetAfterRead) {
                s->close();
                co_return;
            }
            if (co_await s->asyncWrite(asio::buffer(buffer.data(), n))) co_return;
        }
        if (ec) break;
    }
    co_await s->asyncCloseWrite();
}

awaitable<void> acceptAll(std::shared_ptr<yamux::session> session, bool resetAfterRead) {
    while (true) {
        auto [ec, s] = co_await session->asyncAcceptStream();
        if (ec) co_return;
        asio::co_spawn(session->getExecutor(), serveStream(s, resetAfterRead), rethrow);
    }
}

awaitable<void> openOne(std::shared_ptr<yamux::session> session) {
    auto [ec, s] = co_await session->asyncOpenStream();
    if (ec) co_return;
    // More than the initial window, so the peer's window updates matter.
    std::vector<uint8_t> payload(300 * 1024, 0x5a);
    if (co_await s->asyncWrite(asio::buffer(payload))) co_return;
    co_await s->asyncCloseWrite();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    static constexpr size_t chunks[] = {1, 2, 3, 7, 12, 13, 100, SIZE_MAX};
    asio::io_context io;
    auto connection =
        std::make_shared<feedStream>(io, std::span(data + 1, size - 1), chunks[(mode >> 1) & 7]);
    yamux::config settings;
    settings.keepAliveInterval = yamux::clock::duration::zero();
    settings.measureRtt = (mode & 0x10) != 0;
    // Small limits so that the fuzzer reaches them.
    settings.acceptBacklog = 4;
    settings.maxStreams = 8;
    auto session = yamux::session::create(connection, (mode & 1) != 0, settings);
    asio::co_spawn(io, acceptAll(session, (mode & 0x20) != 0), rethrow);
    asio::co_spawn(io, openOne(session), rethrow);
    io.run();
    if (!session->isClosed()) __builtin_trap();  // the input ended, so must the session
    return 0;
}
