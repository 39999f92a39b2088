#pragma once
// The transport that dials relay circuit addresses (/.../p2p/<relay>/p2p-circuit) for the
// swarm, through the relay client. It does not listen: relayed connections arrive through
// the client's STOP handler, which gives them to the swarm itself.

#include "p2p/core/transport.hpp"

namespace p2p::relay {

class relayClient;

class circuitTransport : public transport {
public:
    explicit circuitTransport(std::shared_ptr<relayClient> client) : client_(std::move(client)) {}

    std::string_view name() const override { return "p2p-circuit"; }
    // Addresses of the form <relay address>/p2p/<relay>/p2p-circuit with one circuit only.
    bool canDial(const multiaddr& address) const override;
    bool canListen(const multiaddr&) const override { return false; }
    awaitable<std::tuple<error_code, connectionPtr>> asyncDial(multiaddr address, peerId expected) override;
    result<listenerPtr> listen(const multiaddr& address) override;

private:
    std::shared_ptr<relayClient> client_;
};

}  // namespace p2p::relay
