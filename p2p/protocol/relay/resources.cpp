/*
 * Decides whether a peer may hold a reservation or join a circuit, by counting what is held and
 * comparing it with the limits. Reservations sit in a map by peer, mirrored by a set ordered by
 * expiry and by counters per host, subnet and ASN; reserve() and forget() change them together,
 * and expire() relies on them agreeing. Circuit counts are separate: a caller that gets true from
 * acquireCircuit() owes one releaseCircuit() for the same two peers.
 */
#include "p2p/protocol/relay/resources.hpp"

namespace p2p::relay {

namespace {

template <class Key>
size_t countOf(const std::map<Key, size_t>& counts, const std::optional<Key>& key) {
    if (!key) return 0;
    auto it = counts.find(*key);
    return it == counts.end() ? 0 : it->second;
}

template <class Key>
void add(std::map<Key, size_t>& counts, const std::optional<Key>& key) {
    if (key) ++counts[*key];
}

// Drops an entry that reaches zero, so the map holds just the groups that have reservations now
// and does not grow with every address seen.
template <class Key>
void subtract(std::map<Key, size_t>& counts, const std::optional<Key>& key) {
    if (!key) return;
    auto it = counts.find(*key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

resources::resources(resourceLimits limits, asnLookup asnOf) : limits_(limits), asnOf_(std::move(asnOf)) {}

bool resources::reserve(const peerId& peer, std::optional<boost::asio::ip::address> ip,
                        clock::time_point now) {
    expire(now);
    reservation wanted{now + limits_.reservationTtl, std::nullopt, std::nullopt, std::nullopt};
    if (ip) {
        wanted.host = hostOf(*ip);
        wanted.subnet = subnetOf(*ip);
        if (asnOf_) wanted.asn = asnOf_(*ip);
    }

    // Counted without the peer's own slot, which a renewal replaces.
    size_t total = reservations_.size(), sameHost = countOf(byHost_, wanted.host),
           sameSubnet = countOf(bySubnet_, wanted.subnet), sameAsn = countOf(byAsn_, wanted.asn);
    auto held = reservations_.find(peer);
    if (held != reservations_.end()) {
        const reservation& old = held->second;
        --total;
        // Two absent values compare equal, hence the test on `wanted`. With 8 of 8 slots taken on
        // a host, a holder renewing from it counts 7 and passes, while a ninth peer counts 8 and
        // is refused.
        if (wanted.host && old.host == wanted.host) --sameHost;
        if (wanted.subnet && old.subnet == wanted.subnet) --sameSubnet;
        if (wanted.asn && old.asn == wanted.asn) --sameAsn;
    }
    if (total >= limits_.maxReservations) return false;
    if (wanted.host && sameHost >= limits_.maxReservationsPerIp) return false;
    if (wanted.subnet && sameSubnet >= limits_.maxReservationsPerSubnet) return false;
    if (wanted.asn && sameAsn >= limits_.maxReservationsPerAsn) return false;

    // The old slot goes only after every check has passed, so a refused renewal, say from a new
    // address whose subnet is full, leaves it standing.
    if (held != reservations_.end()) forget(held);
    add(byHost_, wanted.host);
    add(bySubnet_, wanted.subnet);
    add(byAsn_, wanted.asn);
    byExpiry_.emplace(wanted.expires, peer);
    reservations_.emplace(peer, std::move(wanted));
    return true;
}

void resources::forget(std::map<peerId, reservation>::iterator it) {
    const reservation& r = it->second;
    subtract(byHost_, r.host);
    subtract(bySubnet_, r.subnet);
    subtract(byAsn_, r.asn);
    // `r` and `it->first` live in the map's node, so the node itself is erased last.
    byExpiry_.erase({r.expires, it->first});
    reservations_.erase(it);
}

bool resources::hasReservation(const peerId& peer, clock::time_point now) const {
    auto it = reservations_.find(peer);
    // A reservation that expires exactly at `now` is over, matching the `<=` in expire().
    return it != reservations_.end() && it->second.expires > now;
}

bool resources::removeReservation(const peerId& peer) {
    auto it = reservations_.find(peer);
    if (it == reservations_.end()) return false;
    forget(it);
    return true;
}

std::vector<peerId> resources::expire(clock::time_point now) {
    std::vector<peerId> gone;
    while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
        // Copied, because forget() erases the set entry that a reference would point into.
        peerId peer = byExpiry_.begin()->second;
        forget(reservations_.find(peer));
        gone.push_back(std::move(peer));
    }
    return gone;
}

size_t resources::reservationsFromHost(const boost::asio::ip::address& ip) const {
    return countOf(byHost_, std::optional(hostOf(ip)));
}

size_t resources::reservationsFromSubnet(const boost::asio::ip::address& ip) const {
    return countOf(bySubnet_, std::optional(subnetOf(ip)));
}

bool resources::acquireCircuit(const peerId& initiator, const peerId& target) {
    // Both peers are checked before either is counted, so a refusal takes no share from anyone.
    if (circuitsOf(initiator) >= limits_.maxCircuitsPerPeer ||
        circuitsOf(target) >= limits_.maxCircuitsPerPeer)
        return false;
    ++circuits_[initiator];
    ++circuits_[target];
    return true;
}

void resources::releaseCircuit(const peerId& initiator, const peerId& target) {
    release(initiator);
    release(target);
}

void resources::release(const peerId& peer) {
    auto it = circuits_.find(peer);
    if (it == circuits_.end()) return;
    if (--it->second == 0) circuits_.erase(it);
}

size_t resources::circuitsOf(const peerId& peer) const {
    auto it = circuits_.find(peer);
    return it == circuits_.end() ? 0 : it->second;
}

}  // namespace p2p::relay
