#pragma once
// Hole punching over TCP: a connect from our listening port (SO_REUSEPORT) towards the
// peer's observed address, at the same moment the peer connects to ours, so that each NAT
// sees an outgoing flow before the other side's SYN arrives (TCP simultaneous open). The
// socket that connects is upgraded with the role the attempt gives us.
//
// A router that answers unsolicited packets with a reset, rather than dropping them, refuses
// a SYN that arrives before the peer's own SYN has left: the reset also deletes our router's
// fresh mapping (conntrack forgets a flow whose only reply is a reset). The peer's SYN then
// finds no mapping at our router either. A refused or reset connect is therefore dialled
// again from the same port, a little later each time, up to maxDials: by then the peer's SYN
// has left and its router holds the mapping ours needs.

#include "p2p/core/async_host.hpp"
#include "p2p/protocol/holepunch/puncher.hpp"
#include "p2p/upgrader/upgrader.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace p2p::holepunch {

class tcpPuncher final : public puncher, public std::enable_shared_from_this<tcpPuncher> {
public:
    // Connects per punch at most, the first included.
    static constexpr int maxDials = 4;
    // Before the second connect; doubles before each next one (100, 200, 400 ms).
    static constexpr std::chrono::milliseconds firstRedialDelay{100};

    // `host`: whose TCP listening port we leave from. `up`: the same upgrader the host's
    // TCP transport uses.
    tcpPuncher(std::weak_ptr<asyncHost> host, upgraderPtr up);

    bool handles(const multiaddr& address) const override;
    bool ready() const override;
    awaitable<std::tuple<error_code, connectionPtr>> asyncPunch(
        multiaddr address, peerId peer, role r, std::shared_ptr<punchAttempt> attempt) override;

private:
    // One connect from `port` to `remote`; the connected socket, or why not.
    awaitable<std::tuple<error_code, std::shared_ptr<asio::ip::tcp::socket>>> asyncDialOnce(
        asio::ip::tcp::endpoint remote, unsigned short port, std::shared_ptr<punchAttempt> attempt);
    // The port of a listener of the same family as `remote`; 0 when there is none.
    unsigned short listenPort(bool v4) const;

    std::weak_ptr<asyncHost> host_;
    upgraderPtr upgrader_;
};

}  // namespace p2p::holepunch
