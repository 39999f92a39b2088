#pragma once
// Which addresses a hole punch offers and tries. No I/O.

#include "p2p/multiaddr/multiaddr.hpp"

#include <functional>
#include <vector>

namespace p2p::holepunch {

// Addresses offered in one CONNECT at most; a few per transport and family is plenty.
inline constexpr size_t maxOfferedAddresses = 16;

// The default rule for our own addresses: an IP address that is neither loopback nor
// link-local, and no relay circuit. A peer behind another NAT cannot reach those.
bool isPunchable(const multiaddr& address);

// Our addresses to offer, best first: what peers observed (identify, most agreed on first),
// then port mappings, then our listen addresses. Duplicates and what `accept` refuses are
// left out; at most maxOfferedAddresses.
std::vector<multiaddr> offeredAddresses(const std::vector<multiaddr>& observed,
                                        const std::vector<multiaddr>& mapped,
                                        const std::vector<multiaddr>& listen,
                                        const std::function<bool(const multiaddr&)>& accept);

// Our other listeners as the NAT most likely shows them. Where a peer observed one of our
// listeners at the port it listens on, the NAT keeps ports (endpoint-independent mapping):
// the observed IP with each other listener's transport and port is then a good guess, so a
// host that met its relay over TCP also offers QUIC. That matters because some routers answer
// an early punch packet instead of dropping it: a TCP reset deletes the punching side's
// fresh TCP mapping, while an ICMP error leaves a UDP mapping in place. Observed listeners
// and duplicates are left out.
std::vector<multiaddr> inferredAddresses(const std::vector<multiaddr>& observed,
                                         const std::vector<multiaddr>& listen);

// The peer's offered addresses we can try: relay circuits and addresses of other peers
// left out, a trailing /p2p/<peer> removed, duplicates dropped, only what `dialable` takes.
std::vector<multiaddr> punchTargets(const std::vector<multiaddr>& offered, const peerId& peer,
                                    const std::function<bool(const multiaddr&)>& dialable);

}  // namespace p2p::holepunch
