#pragma once
// TCP transport: dials and listens on /ip4|ip6/.../tcp/N (and dials /dns*/.../tcp/N), then
// hands each raw connection to the upgrader. Sockets set SO_REUSEADDR and SO_REUSEPORT, and
// dials leave from the listening port when there is one, so the NAT mapping a peer observes
// for our outbound connections is the one hole punching needs (simultaneous open).

#include "p2p/core/transport.hpp"
#include "p2p/upgrader/upgrader.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <vector>

namespace p2p::tcp {

class tcpTransport : public transport, public std::enable_shared_from_this<tcpTransport> {
public:
    static constexpr std::chrono::seconds dialTimeout{10};
    // Inbound connections still in their handshakes; beyond this the oldest is closed to make
    // room for a new one. Each costs a socket, a coroutine and its handshake state (a few
    // KiB) for at most the upgrader's handshake time limit: 1,024 are a few MiB.
    static constexpr size_t maxPendingUpgrades = 1024;
    // One source's share of them (an IPv6 source is its /64); beyond it new ones are closed.
    // 8 is far more than one honest host dials at once, and 128 sources must stall together
    // to fill the listener, which even then only hurries their own idle sockets out.
    static constexpr size_t maxPendingUpgradesPerSource = 8;
    // Upgraded inbound connections waiting for the host to take them.
    static constexpr size_t acceptBacklog = 64;

    tcpTransport(executor ex, upgraderPtr up);

    std::string_view name() const override { return "tcp"; }
    bool canDial(const multiaddr& address) const override;
    bool canListen(const multiaddr& address) const override;
    awaitable<std::tuple<error_code, connectionPtr>> asyncDial(multiaddr address, peerId expected) override;
    result<listenerPtr> listen(const multiaddr& address) override;

    // Connects a raw socket without upgrading (hole punching drives the upgrade itself).
    awaitable<std::tuple<error_code, std::shared_ptr<rawConnection>>> asyncDialRaw(multiaddr address);
    const upgraderPtr& getUpgrader() const { return upgrader_; }

private:
    awaitable<std::tuple<error_code, asio::ip::tcp::socket>> connectFrom(asio::ip::tcp::endpoint remote,
                                                                         unsigned short localPort);

    executor ex_;
    upgraderPtr upgrader_;
    std::vector<std::weak_ptr<listener>> listeners_;
};

// Sets SO_REUSEADDR and SO_REUSEPORT on an open socket or acceptor.
template <class Socket>
void setReusePort(Socket& socket, error_code& ec);

}  // namespace p2p::tcp
