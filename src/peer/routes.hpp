#pragma once
// The small operations around relays and routes: reading a relay multiaddress, connecting
// to the relay (and reserving a slot on it), the addresses a sender advertises, telling
// direct from relayed connections, waiting a bounded time for a direct one, dropping relayed
// connections once a direct one exists, and naming the route a stream took.
//
// A connection is relayed exactly when its remote multiaddress contains /p2p-circuit.
//
// Thread-safety: every function may be called from many threads at once; each reads the
// host's connection table at the moment of the call (connections come and go in between).
// None may be called on the host's network thread.

#include "p2p/blocking/host.hpp"
#include "src/peer/peer_stream.hpp"
#include "src/sync/context.hpp"
#include "src/util/error.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace moravine {

// A peer and the transport addresses it can be reached at.
struct addrInfo {
    p2p::peerId id;
    std::vector<p2p::multiaddr> addresses;
};

// Splits "<transport address>/p2p/<peer ID>" into the peer and the address in front of it
// (no address when the text is only "/p2p/<peer ID>"). Errors: the multiaddress codec's,
// or "invalid p2p multiaddr" when there is no final peer ID.
result<addrInfo> parsePeerAddress(std::string_view text);

// Connects the host to the relay and, when `reserve` is set, reserves a slot on it (once;
// never renewed). Bounded by `ctx` alone: without a deadline, by the stack's own dial and
// request limits. Errors: "relay address: ...", "connect relay: ...", "reserve relay: ...".
result<addrInfo> connectRelay(const contextPtr& ctx, p2p::host& h, std::string_view relayAddress,
                              bool reserve);

// "<relay multiaddress>/p2p-circuit/p2p/<peer>". Errors: the multiaddress codec's.
result<p2p::multiaddr> relayCircuitAddress(std::string_view relayAddress, const p2p::peerId& peer);

// The host's own addresses (in its order, duplicates once), each followed by /p2p/<own ID>,
// then the relay circuit address for the host. Never empty on success.
result<std::vector<std::string>> advertisedAddresses(p2p::host& h, std::string_view relayAddress);
// The same list for a given set of addresses and peer: what the host overload builds from
// the host's addresses at the moment of the call.
result<std::vector<std::string>> advertisedAddresses(const std::vector<p2p::multiaddr>& own,
                                                     const p2p::peerId& self, std::string_view relayAddress);

// True when at least one open connection to `peer` is direct.
bool hasDirectConnection(p2p::host& h, const p2p::peerId& peer);

// Once a direct connection to `peer` exists, closes every relayed one (their streams end
// with them); with no direct connection it closes nothing. Errors of closing are ignored.
void closeRelayedConnections(p2p::host& h, const p2p::peerId& peer);

// Blocks until a direct connection to `peer` is open, `limit` has passed or `ctx` has ended,
// whichever comes first; true when a direct connection was open (one already open when the
// call starts decides at once, even with `ctx` ended). It wakes on the swarm's connection
// events, not by polling. The watching causes nothing by itself: hole punching runs on its
// own once a relayed connection exists. False at once when the host has closed.
bool waitForDirectConnection(const contextPtr& ctx, p2p::host& h, const p2p::peerId& peer,
                             std::chrono::steady_clock::duration limit);

// "Relay" when the stream runs on a relayed connection, else "Direct". Fixed when the stream
// opened: a direct connection appearing later does not move the stream.
std::string_view routeName(const peerStream& stream);
std::string_view routeName(const p2p::blockingStream& stream);

// The route names.
inline constexpr std::string_view directRouteName = "Direct";
inline constexpr std::string_view relayRouteName = "Relay";

}  // namespace moravine
