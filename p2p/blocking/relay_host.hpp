#pragma once
// Circuit relay v2 for hosts that applications hold (host.hpp): the client and the service
// attached on the host's network thread, and a blocking reservation. Call from any thread
// but the network thread.

#include "p2p/blocking/host.hpp"
#include "p2p/protocol/relay/client.hpp"
#include "p2p/protocol/relay/service.hpp"

namespace p2p::relay {

// The relay client on `h`: it can then dial circuit addresses and accept relayed
// connections from relays it holds a reservation with. `up`: the upgrader the host's other
// transports use. Null when the host is closed.
std::shared_ptr<relayClient> enableClient(host& h, upgraderPtr up, clientOptions options = {});

// The relay service on `h`. Null when the host is closed.
std::shared_ptr<relayService> enableService(host& h, serviceOptions options = {});

// Reserves a slot on `relay` (see relayClient::asyncReserve); hostErrc::closed when the host
// closes meanwhile, hostErrc::onNetworkThread on the network thread.
boost::system::result<reservation> reserve(host& h, std::shared_ptr<relayClient> client, peerId relay,
                                           std::vector<multiaddr> addresses,
                                           std::chrono::steady_clock::duration timeout);
// The same with the client the host was built with; errc::closed when it has none.
boost::system::result<reservation> reserve(host& h, peerId relay, std::vector<multiaddr> addresses,
                                           std::chrono::steady_clock::duration timeout);

}  // namespace p2p::relay
