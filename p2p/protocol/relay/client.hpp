#pragma once
// The peer side of circuit relay v2: reserving a slot on a relay, dialling peers through a
// relay, and accepting connections a relay brings us.
//
// - asyncReserve(relay): connects to the relay, sends RESERVE and checks the answer: an
//   OK with a reservation whose voucher, when present, is signed by the relay and names us.
//   Reservations are made only when asked and never renewed here; one ends at its expiry
//   or when our last direct connection to the relay closes.
// - Dialling /.../p2p/<relay>/p2p-circuit/p2p/<target> (the circuit transport does it for
//   the swarm): connects to the relay if needed, sends CONNECT{target} on a HOP stream and,
//   after the relay's OK, upgrades the stream (security, muxer) as an outbound connection.
// - STOP handler: takes CONNECT from relays we hold a live reservation with (others get
//   PERMISSION_DENIED), answers OK, upgrades the stream as an inbound connection, checks
//   that the authenticated peer is the one the relay named, and hands the connection to the
//   swarm, so the host's handlers and identify run over it as over any other.
//
// A Limit that a relay announces is kept with the reservation for the caller to see; the
// connection itself is used as long as it stays open. Network thread only.

#include "p2p/core/async_host.hpp"
#include "p2p/protocol/relay/messages.hpp"
#include "p2p/protocol/relay/voucher.hpp"
#include "p2p/upgrader/upgrader.hpp"

#include <chrono>
#include <map>
#include <optional>

namespace p2p::relay {

struct reservation {
    peerId relay;
    std::chrono::system_clock::time_point expire;
    // The relay's addresses as it announced them, each ending in /p2p/<relay>.
    std::vector<multiaddr> addrs;
    // The checked voucher; empty when the relay sent none (vouchers are advisory).
    std::optional<reservationVoucher> voucher;
    std::optional<relay::limit> limit;
};

struct clientOptions {
    // Connecting to a relay for a circuit.
    std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(15);
    // One request and its answer, on a HOP or STOP stream.
    std::chrono::steady_clock::duration streamTimeout = std::chrono::seconds(60);
};

class relayClient : public std::enable_shared_from_this<relayClient> {
public:
    // Registers the STOP handler on `host` and adds the circuit transport to its swarm; the
    // transport keeps the client alive as long as the host. `up` upgrades relayed streams.
    static std::shared_ptr<relayClient> attach(std::shared_ptr<asyncHost> host, upgraderPtr up,
                                               clientOptions options = {});

    // Reserves a slot on `relay`, reached over an open connection or at `addresses`, all
    // within `timeout`. Errors: the dial's, errc::relayedConnection when our only connection
    // to the relay is relayed, the relay's refusal (statusError), errc::malformedMessage,
    // errc::unexpectedMessage, errc::invalidVoucher, asio::error::timed_out.
    awaitable<std::tuple<error_code, reservation>> asyncReserve(peerId relay,
                                                                std::vector<multiaddr> addresses,
                                                                std::chrono::steady_clock::duration timeout);

    // A connection to `target` through the relay at `relayAddress` (ending in /p2p/<relay>,
    // with or without the relay's transport address in front).
    awaitable<std::tuple<error_code, connectionPtr>> asyncDial(multiaddr relayAddress, peerId target);

    // The live reservation with `relay`, if any.
    std::optional<reservation> reservationWith(const peerId& relay) const;

    // Stops accepting relayed connections and forgets the reservations; dials fail with
    // errc::closed.
    void close();

private:
    relayClient(std::shared_ptr<asyncHost> host, upgraderPtr up, clientOptions options);

    static awaitable<void> handleStop(std::shared_ptr<relayClient> self, incomingStream in);
    void onConnection(connectionEvent event, const connectionInfo& info);
    void forget(const peerId& relay);
    // Relay addresses to dial: `address`'s transport part and what the peer store knows,
    // without relayed ones.
    std::vector<multiaddr> relayDialAddresses(const peerId& relay, const multiaddr& address) const;

    std::weak_ptr<asyncHost> host_;
    peerId id_;
    upgraderPtr upgrader_;
    clientOptions options_;
    std::map<peerId, reservation> reservations_;
    uint64_t observer_ = 0;
    bool closed_ = false;
};

}  // namespace p2p::relay
