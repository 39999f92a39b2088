// Feeds arbitrary bytes to a yamux session as if a peer sent them, while a small
// application accepts, reads, echoes and resets streams and opens one of its own.
// First input byte: bit 0 initiator, bits 1-3 how many bytes one read returns, bit 4 RTT
// probe, bit 5 reset accepted streams after their first read.

#include "fuzz/feed_stream.hpp"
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

using fuzzing::feedStream;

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
