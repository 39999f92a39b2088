/*
 * Dials circuit addresses by checking their shape, cutting off the p2p-circuit part and passing
 * the relay's address and the expected peer to the relay client; listening is refused.
 */
#include "p2p/protocol/relay/circuit_transport.hpp"

#include "p2p/protocol/relay/client.hpp"

#include <algorithm>

namespace p2p::relay {

bool circuitTransport::canDial(const multiaddr& address) const {
    const auto& parts = address.components();
    // The size test has to come first: the next check reads the second-last part, and size() - 2
    // would wrap around for a lone p2p-circuit.
    if (parts.size() < 2 || parts.back().code != multiaddrProtocol::p2pCircuit) return false;
    if (parts[parts.size() - 2].code != multiaddrProtocol::p2p) return false;
    // One relay hop only.
    return std::count_if(parts.begin(), parts.end(),
                         [](const auto& c) { return c.code == multiaddrProtocol::p2pCircuit; }) == 1;
}

awaitable<std::tuple<error_code, connectionPtr>> circuitTransport::asyncDial(multiaddr address,
                                                                             peerId expected) {
    if (!canDial(address)) co_return std::tuple{error_code(errc::invalidCircuitAddress), connectionPtr()};
    co_return co_await client_->asyncDial(address.decapsulate(multiaddrProtocol::p2pCircuit),
                                          std::move(expected));
}

result<listenerPtr> circuitTransport::listen(const multiaddr&) {
    return error_code(asio::error::operation_not_supported);
}

}  // namespace p2p::relay
