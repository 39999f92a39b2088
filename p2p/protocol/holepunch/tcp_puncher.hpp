#pragma once
// Hole punching over TCP: a connect from our listening port (SO_REUSEPORT) towards the
// peer's observed address, at the same moment the peer connects to ours, so that each NAT
// sees an outgoing flow before the other side's SYN arrives (TCP simultaneous open). The
// socket that connects is upgraded with the role the attempt gives us.

#include "p2p/host/swarm.hpp"
#include "p2p/protocol/holepunch/puncher.hpp"
#include "p2p/upgrader/upgrader.hpp"

namespace p2p::holepunch {

class tcpPuncher final : public puncher, public std::enable_shared_from_this<tcpPuncher> {
public:
    // `network`: whose TCP listening port we leave from. `up`: the same upgrader the host's
    // TCP transport uses.
    tcpPuncher(std::weak_ptr<swarm> network, upgraderPtr up);

    bool handles(const multiaddr& address) const override;
    bool ready() const override;
    awaitable<std::tuple<error_code, connectionPtr>> asyncPunch(
        multiaddr address, peerId peer, role r, std::shared_ptr<punchAttempt> attempt) override;

private:
    // The port of a listener of the same family as `remote`; 0 when there is none.
    unsigned short listenPort(bool v4) const;

    std::weak_ptr<swarm> network_;
    upgraderPtr upgrader_;
};

}  // namespace p2p::holepunch
