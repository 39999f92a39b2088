#pragma once
// The relay service's bookkeeping of reservations and relayed connections (circuits) and
// the limits on them. No I/O and no clock of its own: callers pass the time, so the rules
// can be tested directly.
//
// - A reservation is held by one peer and lasts reservationTtl from its latest request.
//   A peer asking again renews its own slot rather than taking a second one.
// - New reservations are refused beyond maxReservations in all, maxReservationsPerIp from
//   one host (an IPv4 address or an IPv6 /64), maxReservationsPerSubnet from one subnet (an
//   IPv4 /24 or an IPv6 /56), and maxReservationsPerAsn from one autonomous system, when the
//   ASN lookup knows the address's (the default lookup knows none). Peer identities cost
//   nothing to make, so only the shares per network keep a few sources from holding every
//   slot.
// - A peer takes part in at most maxCircuitsPerPeer circuits at once, as the caller and as
//   the called peer alike.
//
// Every operation costs O(log n) in the reservations held; expiry walks only what expired.
// Not thread-safe: the service uses it from the network thread only.

#include "p2p/core/address_prefix.hpp"
#include "p2p/crypto/peer_id.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace p2p::relay {

// The defaults are go-libp2p's: a small relay run beside other work. A public relay whose
// whole job is relaying sets larger ones (each reservation holds a connection to the relay).
struct resourceLimits {
    std::chrono::seconds reservationTtl{3600};
    size_t maxReservations = 128;
    size_t maxReservationsPerIp = 8;
    size_t maxReservationsPerSubnet = 32;
    size_t maxReservationsPerAsn = 32;
    size_t maxCircuitsPerPeer = 16;
};

// The autonomous system an address belongs to, when known.
using asnLookup = std::function<std::optional<uint32_t>(const boost::asio::ip::address&)>;

class resources {
public:
    using clock = std::chrono::steady_clock;

    explicit resources(resourceLimits limits, asnLookup asnOf = {});

    // Grants or renews `peer`'s reservation; false when a limit refuses a new one.
    // `ip`: the address the request came from, when it has one.
    bool reserve(const peerId& peer, std::optional<boost::asio::ip::address> ip, clock::time_point now);
    // Whether `peer` holds a reservation that has not expired.
    bool hasReservation(const peerId& peer, clock::time_point now) const;
    // Returns whether the peer held one (expired or not).
    bool removeReservation(const peerId& peer);
    // Forgets every reservation that has expired by `now`; returns their holders.
    std::vector<peerId> expire(clock::time_point now);
    size_t reservationCount() const { return reservations_.size(); }
    // Reservations held from the host or the subnet of `ip`.
    size_t reservationsFromHost(const boost::asio::ip::address& ip) const;
    size_t reservationsFromSubnet(const boost::asio::ip::address& ip) const;

    // Counts a circuit from `initiator` to `target`; false when either already has
    // maxCircuitsPerPeer.
    bool acquireCircuit(const peerId& initiator, const peerId& target);
    void releaseCircuit(const peerId& initiator, const peerId& target);
    size_t circuitsOf(const peerId& peer) const;

    const resourceLimits& limits() const { return limits_; }

private:
    struct reservation {
        clock::time_point expires;
        std::optional<addressPrefix> host;
        std::optional<addressPrefix> subnet;
        std::optional<uint32_t> asn;
    };

    void forget(std::map<peerId, reservation>::iterator it);
    void release(const peerId& peer);

    resourceLimits limits_;
    asnLookup asnOf_;
    std::map<peerId, reservation> reservations_;
    // The same reservations in the order they expire.
    std::set<std::pair<clock::time_point, peerId>> byExpiry_;
    std::map<addressPrefix, size_t> byHost_;
    std::map<addressPrefix, size_t> bySubnet_;
    std::map<uint32_t, size_t> byAsn_;
    std::map<peerId, size_t> circuits_;
};

}  // namespace p2p::relay
