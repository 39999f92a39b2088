#pragma once
// A TCP listener: accepts sockets, upgrades each one concurrently, and queues the
// connections that complete their handshakes for the host to take. Sockets beyond the
// pending-handshake limits (in all, or for their source) are closed as soon as accepted.

#include "p2p/core/transport.hpp"
#include "p2p/transport/pending_handshakes.hpp"
#include "p2p/upgrader/upgrader.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace p2p::tcp {

class tcpListener : public listener, public std::enable_shared_from_this<tcpListener> {
public:
    tcpListener(asio::ip::tcp::acceptor acceptor, upgraderPtr up, size_t maxPending,
                size_t maxPendingPerSource, size_t backlog);
    void start();

    multiaddr address() const override { return address_; }
    unsigned short port() const { return port_; }
    awaitable<std::tuple<error_code, connectionPtr>> asyncAccept() override;
    void close() override;

private:
    awaitable<void> acceptLoop();
    awaitable<void> upgradeOne(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint local,
                               asio::ip::tcp::endpoint remote);

    asio::ip::tcp::acceptor acceptor_;
    upgraderPtr upgrader_;
    multiaddr address_;
    unsigned short port_;
    pendingHandshakes pending_;
    asio::experimental::channel<void(error_code, connectionPtr)> ready_;
    bool closed_ = false;
};

}  // namespace p2p::tcp
