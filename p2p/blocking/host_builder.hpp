#pragma once
// The composition root: the one place that names concrete transports, security protocols
// and muxers. newHost() starts a network thread, builds the stack on it and listens.
//
//   transports: TCP, QUIC v1 (its own TLS 1.3 and streams), WebSocket (dial only)
//   security:   TLS 1.3 ("/tls/1.0.0") offered first, then Noise ("/noise")
//   muxers:     yamux ("/yamux/1.0.0")
//   protocols:  identify, identify push, ping; the application adds its own handlers
//   optional:   circuit relay v2 client and service, hole punching (DCUtR), port mapping

#include "p2p/blocking/host.hpp"
#include "p2p/crypto/private_key.hpp"
#include "p2p/nat/port_mapper.hpp"
#include "p2p/protocol/holepunch/service.hpp"
#include "p2p/protocol/relay/client.hpp"
#include "p2p/protocol/relay/service.hpp"
#include "p2p/transport/quic/config.hpp"
#include "p2p/transport/websocket/config.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace p2p {

struct hostOptions {
    explicit hostOptions(privateKey key) : identity(std::move(key)) {}

    privateKey identity;
    std::vector<multiaddr> listenAddresses;
    // Identify's agentVersion, limits, time limits.
    hostConfig config;
    size_t maxHandlerThreads = host::defaultMaxHandlerThreads;
    size_t maxHandlerThreadsPerPeer = host::defaultMaxHandlerThreadsPerPeer;
    size_t maxHandlerThreadsPerSource = host::defaultMaxHandlerThreadsPerSource;
    // Security protocols to offer; at least one. Tests turn one off to exercise the other.
    bool enableTls = true;
    bool enableNoise = true;
    // Streams one yamux connection may carry at once, in both directions together.
    size_t maxStreamsPerConnection = 1024;
    bool enableQuic = true;
    quic::config quic;
    // Dialling /ws, /wss and /tls/ws addresses; we never listen on WebSocket.
    bool enableWebsocket = true;
    ws::config websocket;

    // Circuit relay v2 client: dials /p2p-circuit addresses and accepts relayed connections
    // from relays we hold a reservation with (host::relayClient() reserves).
    bool enableRelayClient = false;
    relay::clientOptions relayClient;
    // Circuit relay v2 service (hop). The host then counts as publicly reachable from the
    // start: nothing waits for a reachability check before it serves.
    std::optional<relay::serviceOptions> relayService;
    // Hole punching (DCUtR) in both roles, over TCP and QUIC; needs the relay client.
    bool enableHolePunching = false;
    holepunch::serviceOptions holePunching;
    // Port mapping (NAT-PMP, UPnP) in the background; mapped addresses join ours.
    bool enablePortMapping = false;
    nat::portMapperOptions portMapping;
};

// A started host listening on options.listenAddresses; or the first error of building the
// security transports or of listening (a port in use, an address no transport takes).
boost::system::result<std::shared_ptr<host>> newHost(hostOptions options);

}  // namespace p2p
