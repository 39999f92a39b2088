/*
 * Routes listens, dials and single datagrams through a list of UDP endpoints. listen() opens a new
 * endpoint each time, while dials and datagrams share endpointFor(), which reuses an open one
 * where it can. The list holds weak references, so an endpoint lives only as long as something
 * else owns it, and each use has to lock its entry first.
 */
#include "p2p/transport/quic/transport.hpp"

#include "p2p/core/log.hpp"
#include "p2p/transport/quic/address.hpp"
#include "p2p/transport/quic/connection.hpp"
#include "p2p/transport/quic/endpoint.hpp"
#include "p2p/transport/quic/errors.hpp"
#include "p2p/transport/quic/listener.hpp"
#include "p2p/transport/quic/session.hpp"

namespace p2p::quic {

result<std::shared_ptr<quicTransport>> quicTransport::create(executor ex, const privateKey& hostKey,
                                                             config cfg,
                                                             const tls::certificateOptions& certificate) {
    auto tls = tlsContext::create(hostKey, certificate);
    if (!tls) return tls.error();
    return std::make_shared<quicTransport>(std::move(ex), std::move(*tls), cfg);
}

quicTransport::quicTransport(executor ex, std::shared_ptr<const tlsContext> tls, config cfg)
    : ex_(std::move(ex)), tls_(std::move(tls)), config_(cfg) {}

quicTransport::~quicTransport() {
    close();
}

bool quicTransport::canDial(const multiaddr& address) const {
    // The `true` admits a trailing /p2p part, which asyncDial splits off before resolving the
    // address.
    return isQuicAddress(address, true);
}

bool quicTransport::canListen(const multiaddr& address) const {
    return isQuicAddress(address);
}

result<listenerPtr> quicTransport::listen(const multiaddr& address) {
    auto local = toUdpEndpoint(address);
    if (!local) return local.error();
    auto ep = endpoint::open(ex_, *local, tls_, config_);
    if (!ep) {
        P2P_LOG(transport, "quic listen on {} failed: {}", address.toString(), ep.error().message());
        return ep.error();
    }
    // Dead entries are pruned whenever a new one is added, which keeps the list from growing with
    // endpoints that are gone.
    std::erase_if(endpoints_, [](const auto& weak) { return weak.expired(); });
    endpoints_.push_back(*ep);
    // The list has already taken its weak reference, so the strong one can move into the listener.
    return std::make_shared<quicListener>(std::move(*ep));
}

result<std::shared_ptr<endpoint>> quicTransport::endpointFor(const asio::ip::udp::endpoint& remote) {
    bool remoteLoopback = remote.address().is_loopback();
    std::shared_ptr<endpoint> dialOnly;
    for (auto& weak : endpoints_) {
        auto ep = weak.lock();
        if (!ep || !ep->isOpen()) continue;
        auto local = ep->localEndpoint().address();
        if (local.is_v4() != remote.address().is_v4()) continue;
        // A socket bound to a specific address can only reach peers routable from it.
        if (!local.is_unspecified() && local.is_loopback() != remoteLoopback) continue;
        if (ep->isListening()) return ep;
        // Only remembered, because a listening endpoint may still come later in the list.
        if (!dialOnly) dialOnly = ep;
    }
    if (dialOnly) return dialOnly;
    // Bound to the unspecified address, so later dials in the same family can reuse it for
    // loopback and other peers alike while it stays alive.
    asio::ip::udp::endpoint any(remote.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0);
    auto ep = endpoint::open(ex_, any, tls_, config_);
    if (!ep) return ep.error();
    std::erase_if(endpoints_, [](const auto& weak) { return weak.expired(); });
    endpoints_.push_back(*ep);
    return ep;
}

awaitable<std::tuple<error_code, connectionPtr>> quicTransport::asyncDial(multiaddr address,
                                                                          peerId expected) {
    // Keeps the transport alive during the handshake; its destructor would otherwise close the
    // endpoint in the middle of the dial.
    auto self = shared_from_this();
    // Tolerate the peer's /p2p suffix that canDial accepts.
    auto remote = toUdpEndpoint(address.splitPeerId().transport);
    if (!remote) co_return std::tuple<error_code, connectionPtr>{remote.error(), nullptr};
    auto ep = endpointFor(*remote);
    if (!ep) co_return std::tuple<error_code, connectionPtr>{ep.error(), nullptr};
    auto started = (*ep)->connect(*remote, expected);
    if (!started) co_return std::tuple<error_code, connectionPtr>{started.error(), nullptr};
    auto s = *started;
    auto ec = co_await s->asyncHandshake();
    if (ec) {
        P2P_LOG(transport, "quic dial {} failed: {}", address.toString(), ec.message());
        // No quicConnection is created on this path, so the session is closed here before the
        // error is returned.
        s->close();
        co_return std::tuple<error_code, connectionPtr>{ec, nullptr};
    }
    co_return std::tuple<error_code, connectionPtr>{error_code{},
                                                    std::make_shared<quicConnection>(s, direction::outbound)};
}

// Involves no session or handshake, but may open a socket when no existing endpoint suits the
// address.
error_code quicTransport::sendDatagram(const multiaddr& to, std::span<const uint8_t> payload) {
    auto remote = toUdpEndpoint(to);
    if (!remote) return remote.error();
    auto ep = endpointFor(*remote);
    if (!ep) return ep.error();
    return (*ep)->sendDatagram(*remote, payload);
}

void quicTransport::close() {
    // The list is emptied before anything is closed, so a call back into the transport cannot
    // disturb the loop. A second close(), such as the destructor's, finds nothing to do.
    auto endpoints = std::move(endpoints_);
    endpoints_.clear();
    for (auto& weak : endpoints) {
        if (auto ep = weak.lock()) ep->close();
    }
}

}  // namespace p2p::quic
