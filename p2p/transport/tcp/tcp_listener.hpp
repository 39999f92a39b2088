#pragma once
// A TCP listener: accepts sockets, upgrades each one concurrently, and queues the
// connections that complete their handshakes for the host to take. A socket over its
// source's share of pending handshakes is closed as soon as accepted; when the listener's
// pending handshakes are at their limit, the oldest is closed to make room for the new one.

#include "p2p/core/transport.hpp"
#include "p2p/transport/pending_handshakes.hpp"
#include "p2p/upgrader/upgrader.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>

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
    awaitable<void> upgradeOne(std::shared_ptr<rawConnection> raw, pendingHandshakes::id handshake);

    asio::ip::tcp::acceptor acceptor_;
    upgraderPtr upgrader_;
    multiaddr address_;
    unsigned short port_;
    pendingHandshakes pending_;
    // The sockets of the handshakes pending_ counts, to close the oldest when it gives way.
    std::map<pendingHandshakes::id, std::weak_ptr<rawConnection>> handshaking_;
    asio::experimental::channel<void(error_code, connectionPtr)> ready_;
    bool closed_ = false;
};

}  // namespace p2p::tcp
