#pragma once
// Takes a raw transport connection through security and muxer negotiation: the one place
// where layers are stacked (libp2p connections spec, "Upgrading connections").
//
//   1. multistream-select a security protocol (ours in preference order: TLS, then Noise)
//   2. run its handshake; outbound, the remote must be the peer we dialled
//   3. multistream-select a muxer over the secured channel (yamux)
//   4. start the muxer session
//
// Any failure closes the raw connection and comes back with the failed step named.

#include "p2p/core/transport.hpp"

#include <chrono>
#include <vector>

namespace p2p {

class upgrader : public std::enable_shared_from_this<upgrader> {
public:
    // Upgrades that take longer than this are abandoned: a silent peer holds nothing for long.
    // Counted from the first byte of the connection and never extended, so a peer that
    // trickles bytes cannot stretch it. Both handshakes take a few round trips, well under a
    // second on most paths.
    static constexpr std::chrono::seconds handshakeTimeout{10};

    upgrader(peerId local, std::vector<std::shared_ptr<securityTransport>> security,
             std::vector<std::shared_ptr<muxerFactory>> muxers);

    awaitable<std::tuple<error_code, connectionPtr>> asyncUpgradeOutbound(std::shared_ptr<rawConnection> raw,
                                                                          peerId expected);
    awaitable<std::tuple<error_code, connectionPtr>> asyncUpgradeInbound(std::shared_ptr<rawConnection> raw);

    const peerId& localPeer() const { return local_; }

private:
    awaitable<std::tuple<error_code, connectionPtr>> upgrade(std::shared_ptr<rawConnection> raw,
                                                             std::optional<peerId> expected, direction dir);

    peerId local_;
    std::vector<std::shared_ptr<securityTransport>> security_;
    std::vector<std::shared_ptr<muxerFactory>> muxers_;
};

using upgraderPtr = std::shared_ptr<upgrader>;

}  // namespace p2p
