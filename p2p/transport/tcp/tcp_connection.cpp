/*
 * Adapts an Asio TCP socket to coroutines that return error codes. Reads and writes hold a
 * shared_ptr to the connection, so the socket outlives a suspended operation.
 */
#include "p2p/transport/tcp/tcp_connection.hpp"

#include <boost/asio/write.hpp>

namespace p2p::tcp {

tcpConnection::tcpConnection(asio::ip::tcp::socket socket, multiaddr local, multiaddr remote)
    : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)) {
    error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

awaitable<ioResult> tcpConnection::asyncReadSome(asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    auto [ec, n] = co_await socket_.async_read_some(buffer, useAwaitable);
    co_return ioResult{ec, n};
}

awaitable<error_code> tcpConnection::asyncWrite(asio::const_buffer buffer) {
    auto self = shared_from_this();
    // Finishes only when the whole buffer is written or an error occurs; the partial count is
    // dropped.
    auto [ec, n] = co_await asio::async_write(socket_, buffer, useAwaitable);
    co_return ec;
}

awaitable<error_code> tcpConnection::asyncCloseWrite() {
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return ec;
}

void tcpConnection::close() {
    error_code ignored;
    // Pending reads and writes complete with operation_aborted.
    socket_.close(ignored);
}

}  // namespace p2p::tcp
