#pragma once
// Starts hole punching on a host, with a puncher for each transport it has: what the host
// builder calls when hole punching is on. Either transport may be null.

#include "p2p/protocol/holepunch/service.hpp"
#include "p2p/transport/quic/transport.hpp"
#include "p2p/upgrader/upgrader.hpp"

namespace p2p::holepunch {

// `tcpUpgrader`: the upgrader of the host's TCP transport (null: no TCP punching).
// The host keeps the service until it closes; the pointer is for callers who want to watch
// or close it sooner. Network thread only.
std::shared_ptr<service> attachService(std::shared_ptr<asyncHost> host, upgraderPtr tcpUpgrader,
                                       std::shared_ptr<quic::quicTransport> quic,
                                       serviceOptions options = {});

}  // namespace p2p::holepunch
