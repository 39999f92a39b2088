#pragma once
// WebSocket transport, dial only: /ws, /wss and /tls/ws over /ip4, /ip6, /dns, /dns4 and
// /dns6 hosts (see ws_address.hpp). Each dial resolves the name, connects over TCP, runs TLS
// for the secure forms (the server's certificate must chain to the system's roots or to a
// configured extra anchor and name the host, or the /sni name, which is also sent as SNI),
// performs the HTTP upgrade, and hands the raw connection to the upgrader.
//
// Thread affinity: the executor given to create(); dials run there.

#include "p2p/core/transport.hpp"
#include "p2p/transport/websocket/config.hpp"
#include "p2p/upgrader/upgrader.hpp"

#include <boost/asio/ssl/context.hpp>

namespace p2p::ws {

class websocketTransport : public transport, public std::enable_shared_from_this<websocketTransport> {
public:
    // Fails when an extra trust anchor is not a PEM certificate or TLS cannot be set up.
    static result<std::shared_ptr<websocketTransport>> create(executor ex, upgraderPtr up,
                                                              config options = {});

    std::string_view name() const override { return "websocket"; }
    bool canDial(const multiaddr& address) const override;
    bool canListen(const multiaddr&) const override { return false; }
    awaitable<std::tuple<error_code, connectionPtr>> asyncDial(multiaddr address, peerId expected) override;
    // Always errc::listenUnsupported.
    result<listenerPtr> listen(const multiaddr& address) override;

    // Dials up to a WebSocket ready for bytes, without upgrading it.
    awaitable<std::tuple<error_code, std::shared_ptr<rawConnection>>> asyncDialRaw(multiaddr address);

    websocketTransport(executor ex, upgraderPtr up, config options, std::shared_ptr<asio::ssl::context> tls);

private:
    executor ex_;
    upgraderPtr upgrader_;
    config options_;
    std::shared_ptr<asio::ssl::context> tls_;
    bool systemRootsLoaded_ = false;  // executor only
};

}  // namespace p2p::ws
