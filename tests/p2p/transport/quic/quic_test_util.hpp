#pragma once
// Helpers for the QUIC transport tests: peers with fresh host keys on 127.0.0.1, a runner that
// drives coroutines on one io_context with a safety deadline, and stream helpers.

#include "p2p/crypto/private_key.hpp"
#include "p2p/transport/quic/transport.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <random>
#include <vector>

namespace p2p::quic::testing {

using bytes = std::vector<uint8_t>;
using task = std::function<awaitable<void>()>;

inline bytes pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Short timeouts so that failures show quickly; keep-alive off unless a test wants it.
inline config testConfig() {
    config cfg;
    cfg.handshakeTimeout = std::chrono::seconds(5);
    cfg.idleTimeout = std::chrono::seconds(20);
    cfg.keepAlive = std::chrono::milliseconds(0);
    return cfg;
}

struct peer {
    privateKey key;
    std::shared_ptr<quicTransport> transport;

    peerId id() const { return key.peerId(); }
};

inline peer makePeer(asio::io_context& io, config cfg = testConfig(),
                     const tls::certificateOptions& cert = {}) {
    auto key = privateKey::generateEd25519();
    EXPECT_TRUE(key);
    auto transport = quicTransport::create(io.get_executor(), *key, cfg, cert);
    EXPECT_TRUE(transport) << transport.error().message();
    return peer{*key, transport ? *transport : nullptr};
}

inline multiaddr loopbackAny() {
    return multiaddr::fromString("/ip4/127.0.0.1/udp/0/quic-v1").value();
}

// Runs every task to completion on `io`. If they are not all done within `limit`, the test
// fails and the io_context is stopped, so a bug fails instead of hanging.
inline void run(asio::io_context& io, std::vector<task> tasks,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    size_t remaining = tasks.size();
    for (auto& t : tasks) {
        asio::co_spawn(io, std::move(t), [&](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
            if (--remaining == 0) io.stop();
        });
    }
    io.restart();
    io.run_for(limit);
    EXPECT_EQ(remaining, 0u) << "tasks still running at the deadline";
}

// Reads until the peer's end of stream (or an error, returned with what was read).
inline awaitable<std::pair<error_code, bytes>> readAll(std::shared_ptr<byteStream> stream) {
    bytes out;
    bytes buffer(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await stream->asyncReadSome(asio::buffer(buffer));
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec == asio::error::eof) co_return std::pair{error_code{}, std::move(out)};
        if (ec) co_return std::pair{ec, std::move(out)};
    }
}

// Writes `data` in `chunk`-sized writes, then ends our direction.
inline awaitable<error_code> writeAll(std::shared_ptr<byteStream> stream, bytes data,
                                      size_t chunk = 256 * 1024) {
    for (size_t at = 0; at < data.size(); at += chunk) {
        auto ec =
            co_await stream->asyncWrite(asio::buffer(data.data() + at, std::min(chunk, data.size() - at)));
        if (ec) co_return ec;
    }
    co_return co_await stream->asyncCloseWrite();
}

// Echoes one stream back until its end, then ends our direction.
inline awaitable<error_code> echo(std::shared_ptr<byteStream> stream) {
    bytes buffer(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await stream->asyncReadSome(asio::buffer(buffer));
        if (ec == asio::error::eof) break;
        if (ec) co_return ec;
        auto written = co_await stream->asyncWrite(asio::buffer(buffer.data(), n));
        if (written) co_return written;
    }
    co_return co_await stream->asyncCloseWrite();
}

}  // namespace p2p::quic::testing
