/*
 * Appends the circuit component to a relay's address, naming the relay first where needed.
 */
#include "p2p/protocol/relay/circuit_connection.hpp"

namespace p2p::relay {

multiaddr circuitAddress(const multiaddr& relayConnectionAddress, const peerId& relay) {
    auto circuit = multiaddr::fromString("/p2p-circuit").value();
    // An address carrying no peer id, or a different one, takes the longer path.
    if (relayConnectionAddress.peerId() == relay) return relayConnectionAddress.encapsulate(circuit);
    auto relayPart = multiaddr::fromString("/p2p/" + relay.toString()).value();
    return relayConnectionAddress.encapsulate(relayPart).encapsulate(circuit);
}

}  // namespace p2p::relay
