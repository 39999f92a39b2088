#pragma once
// WebSocket servers for the transport tests, on 127.0.0.1 and a thread of their own: a
// well-behaved one (echo, or a bridge that carries each WebSocket's bytes to a TCP port, so a
// TCP host can be reached over ws/wss) and misbehaving ones.

#include "p2p/core/asio.hpp"
#include "tests/support/test_certificate.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace p2p::ws::testing {

namespace beast = boost::beast;
using tcpSocket = asio::ip::tcp::socket;

using moravine::testing::certificate;
using moravine::testing::selfSignedCertificate;

enum class serverMode {
    echo,               // WebSocket echo of every message until the client closes
    echoOnceThenClose,  // echoes the first message, then sends a close frame
    echoOnceThenDrop,   // echoes the first message, then closes TCP without a close frame
    bridge,             // carries each WebSocket's bytes to and from a TCP port
    garbage,            // answers the request with bytes that are not HTTP
    notFound,           // answers the upgrade with 404
    closeAfterRequest,  // reads what the client sends first, then closes the TCP connection
    silent,             // accepts the TCP connection and never answers
};

class wsTestServer {
public:
    // `tls`: serve TLS with this certificate (before the WebSocket, as /wss wants); none: plain.
    wsTestServer(serverMode mode, std::optional<certificate> tls = std::nullopt, uint16_t bridgePort = 0)
        : mode_(mode), bridgePort_(bridgePort), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        if (tls) {
            tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(tls->certPem));
            tls_->use_private_key(asio::buffer(tls->keyPem), asio::ssl::context::pem);
        }
        asio::co_spawn(io_, acceptLoop(this), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~wsTestServer() {
        io_.stop();
        thread_.join();
    }
    wsTestServer(const wsTestServer&) = delete;
    wsTestServer& operator=(const wsTestServer&) = delete;

    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The SNI name of the last TLS handshake; empty when the client sent none.
    std::string lastServerName() {
        std::lock_guard lock(mutex_);
        return lastServerName_;
    }
    size_t accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    static awaitable<void> acceptLoop(wsTestServer* self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(useAwaitable);
            if (ec) co_return;
            {
                std::lock_guard lock(self->mutex_);
                ++self->accepted_;
            }
            asio::co_spawn(self->io_, session(self, std::move(socket)), asio::detached);
        }
    }

    static awaitable<void> session(wsTestServer* self, tcpSocket socket) {
        std::vector<uint8_t> buffer(64 * 1024);
        switch (self->mode_) {
            case serverMode::silent: {
                for (;;) {
                    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), useAwaitable);
                    if (ec) co_return;
                }
            }
            case serverMode::closeAfterRequest: {
                co_await socket.async_read_some(asio::buffer(buffer), useAwaitable);
                co_return;
            }
            default:
                break;
        }
        if (!self->tls_) {
            beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
            co_await serveWebsocket(self, ws);
            co_return;
        }
        beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *self->tls_);
        auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, useAwaitable);
        if (hec) co_return;
        const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard lock(self->mutex_);
            self->lastServerName_ = sni ? sni : "";
        }
        co_await serveWebsocket(self, ws);
    }

    // Writes `text` as the raw answer to whatever the client sent first.
    template <class Stream>
    static awaitable<void> answerRaw(Stream& stream, std::string text) {
        std::vector<uint8_t> buffer(4096);
        co_await stream.async_read_some(asio::buffer(buffer), useAwaitable);
        co_await asio::async_write(stream, asio::buffer(text), useAwaitable);
    }

    template <class Ws>
    static awaitable<void> serveWebsocket(wsTestServer* self, Ws& ws) {
        if (self->mode_ == serverMode::garbage) {
            const char junk[] = "\x16\x03\x01 not http at all\r\n\r\n\xff\xfe";
            co_await answerRaw(ws.next_layer(), std::string(junk, sizeof junk - 1));
            co_return;
        }
        if (self->mode_ == serverMode::notFound) {
            co_await answerRaw(ws.next_layer(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            co_return;
        }
        auto [aec] = co_await ws.async_accept(useAwaitable);
        if (aec) co_return;
        ws.binary(true);
        if (self->mode_ == serverMode::bridge) {
            co_await bridge(self, ws);
            co_return;
        }
        beast::flat_buffer message;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(message, useAwaitable);
            if (ec) co_return;
            auto [wec, m] = co_await ws.async_write(message.data(), useAwaitable);
            if (wec) co_return;
            message.consume(message.size());
            if (self->mode_ == serverMode::echoOnceThenClose) {
                co_await ws.async_close(beast::websocket::close_code::normal, useAwaitable);
                co_return;
            }
            if (self->mode_ == serverMode::echoOnceThenDrop) {
                error_code ignored;
                beast::get_lowest_layer(ws).socket().close(ignored);
                co_return;
            }
        }
    }

    template <class Ws>
    static awaitable<void> bridge(wsTestServer* self, Ws& ws) {
        tcpSocket target(self->io_);
        auto [cec] = co_await target.async_connect({asio::ip::make_address("127.0.0.1"), self->bridgePort_},
                                                   useAwaitable);
        if (cec) co_return;
        bool done = false;
        asio::steady_timer finished(self->io_, asio::steady_timer::time_point::max());
        // TCP to WebSocket on a coroutine of its own; WebSocket to TCP on this one.
        asio::co_spawn(
            self->io_,
            [&]() -> awaitable<void> {
                std::vector<uint8_t> buffer(64 * 1024);
                while (!done) {
                    auto [ec, n] = co_await target.async_read_some(asio::buffer(buffer), useAwaitable);
                    if (ec) break;
                    auto [wec, m] = co_await ws.async_write(asio::buffer(buffer.data(), n), useAwaitable);
                    if (wec) break;
                }
                error_code ignored;
                beast::get_lowest_layer(ws).socket().close(ignored);
                done = true;
                finished.cancel();
            },
            asio::detached);
        std::vector<uint8_t> buffer(64 * 1024);
        while (!done) {
            auto [ec, n] = co_await ws.async_read_some(asio::buffer(buffer), useAwaitable);
            if (ec) break;
            auto [wec, m] = co_await asio::async_write(target, asio::buffer(buffer.data(), n), useAwaitable);
            if (wec) break;
        }
        error_code ignored;
        target.close(ignored);
        // The other direction still refers to ws and target: wait for it to finish.
        if (!done) co_await finished.async_wait(useAwaitable);
    }

    serverMode mode_;
    uint16_t bridgePort_;
    std::unique_ptr<asio::ssl::context> tls_;  // outlives the sessions, which go with io_
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::string lastServerName_;
    size_t accepted_ = 0;
};

// Runs `task` on `io` to its end; a task still running at the safety deadline fails the test
// instead of hanging it.
inline void runTask(asio::io_context& io, std::function<awaitable<void>()> task,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    bool finished = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
        finished = true;
        io.stop();
        if (error) std::rethrow_exception(error);
    });
    io.restart();
    io.run_for(limit);
    EXPECT_TRUE(finished) << "still running at the safety deadline";
}

}  // namespace p2p::ws::testing
