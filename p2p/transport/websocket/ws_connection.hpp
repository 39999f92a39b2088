#pragma once
// A dialled WebSocket (RFC 6455) as a raw connection: the binary messages of both directions
// read as one byte stream, over TCP or over TLS. The upgrader then secures and muxes it like a
// TCP connection (libp2p WebSockets spec, "Authentication" and "Stream Multiplexing").
//
// Contract (beyond byteStream's):
// - Each asyncWrite sends one binary message; reads ignore message boundaries, so a peer may
//   frame its bytes as it likes. Text messages are read as bytes too.
// - The peer's close frame reads as asio::error::eof (Beast answers it with ours). A TCP end
//   without a close frame is errc::truncated (under TLS: ssl::error::stream_truncated), not
//   eof: the stream was cut short.
// - asyncCloseWrite has no WebSocket equivalent while the peer may still send (a close frame
//   ends both directions, RFC 6455 §5.5.1): it fails with ws::errc::noHalfClose and leaves the
//   connection as it was, unless the peer already closed.
// - close() closes the TCP socket at once; pending operations end with operation_aborted.

#include "p2p/core/connection.hpp"
#include "p2p/transport/websocket/errors.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>

namespace p2p::ws {

namespace beast = boost::beast;

// Largest message we accept from the peer. Reads stream each message through the caller's
// buffer, so this bounds nothing in memory; it only refuses a peer that never ends a message.
inline constexpr uint64_t maxMessageSize = 64 << 20;

template <class NextLayer>
class wsConnection : public rawConnection, public std::enable_shared_from_this<wsConnection<NextLayer>> {
public:
    using stream = beast::websocket::stream<NextLayer>;

    template <class... Args>
    explicit wsConnection(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    stream& websocket() { return ws_; }
    // The TLS context the stream was built with lives as long as the connection.
    void keepTlsContext(std::shared_ptr<asio::ssl::context> context) { tlsContext_ = std::move(context); }
    void setAddresses(multiaddr local, multiaddr remote) {
        local_ = std::move(local);
        remote_ = std::move(remote);
    }

    executor getExecutor() override { return ws_.get_executor(); }

    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override {
        auto self = this->shared_from_this();
        if (peerClosed_) co_return ioResult{asio::error::eof, 0};
        for (;;) {
            auto [ec, n] = co_await ws_.async_read_some(buffer, useAwaitable);
            if (n > 0) co_return ioResult{error_code{}, n};
            if (ec == beast::websocket::error::closed) {
                peerClosed_ = true;
                co_return ioResult{asio::error::eof, 0};
            }
            // Only a close frame is an orderly end; TCP's own end is a cut (TLS reports it
            // as stream_truncated already).
            if (ec == asio::error::eof) co_return ioResult{make_error_code(errc::truncated), 0};
            if (ec) co_return ioResult{ec, 0};
            if (buffer.size() == 0) co_return ioResult{error_code{}, 0};
            // An empty frame or the end of a message: nothing to hand out yet.
        }
    }

    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override {
        auto self = this->shared_from_this();
        if (buffer.size() == 0) co_return error_code{};
        auto [ec, n] = co_await ws_.async_write(buffer, useAwaitable);
        co_return ec;
    }

    awaitable<error_code> asyncCloseWrite() override {
        // Beast answered the peer's close frame already; both directions are done.
        co_return peerClosed_ ? error_code{} : make_error_code(errc::noHalfClose);
    }

    void close() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    multiaddr localAddress() const override { return local_; }
    multiaddr remoteAddress() const override { return remote_; }

private:
    std::shared_ptr<asio::ssl::context> tlsContext_;  // declared first: destroyed after ws_
    stream ws_;
    multiaddr local_, remote_;
    bool peerClosed_ = false;
};

using plainWsConnection = wsConnection<beast::tcp_stream>;
using secureWsConnection = wsConnection<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace p2p::ws
