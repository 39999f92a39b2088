/*
 * Declares a connection that owns one socket and the two addresses given at construction. Objects
 * must be held by shared_ptr, because reads and writes call shared_from_this().
 */
#pragma once
// A raw TCP connection as the stack's byteStream.

#include "p2p/core/connection.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace p2p::tcp {

class tcpConnection : public rawConnection, public std::enable_shared_from_this<tcpConnection> {
public:
    tcpConnection(asio::ip::tcp::socket socket, multiaddr local, multiaddr remote);

    executor getExecutor() override { return socket_.get_executor(); }
    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override;
    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override;
    awaitable<error_code> asyncCloseWrite() override;
    void close() override;

    multiaddr localAddress() const override { return local_; }
    multiaddr remoteAddress() const override { return remote_; }

private:
    asio::ip::tcp::socket socket_;
    // Kept as copies, so both addresses stay readable after close(), when the socket could no
    // longer report them.
    multiaddr local_, remote_;
};

}  // namespace p2p::tcp
