#include "p2p/protocol/relay/resources.hpp"

#include <algorithm>

namespace p2p::relay {

namespace {
// IPv4 peers that reach a dual-stack socket show up as ::ffff:a.b.c.d; count them as IPv4.
boost::asio::ip::address plain(const boost::asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    return ip;
}
}  // namespace

resources::resources(resourceLimits limits, asnLookup asnOf) : limits_(limits), asnOf_(std::move(asnOf)) {}

bool resources::reserve(const peerId& peer, std::optional<boost::asio::ip::address> ip,
                        clock::time_point now) {
    expire(now);
    if (ip) ip = plain(*ip);
    std::optional<uint32_t> asn;
    if (ip && asnOf_) asn = asnOf_(*ip);

    // Counted without the peer's own slot, which a renewal replaces.
    size_t total = 0, sameIp = 0, sameAsn = 0;
    for (const auto& [holder, r] : reservations_) {
        if (holder == peer) continue;
        ++total;
        if (ip && r.ip == ip) ++sameIp;
        if (asn && r.asn == asn) ++sameAsn;
    }
    if (total >= limits_.maxReservations) return false;
    if (ip && sameIp >= limits_.maxReservationsPerIp) return false;
    if (asn && sameAsn >= limits_.maxReservationsPerAsn) return false;
    reservations_.insert_or_assign(peer, reservation{now + limits_.reservationTtl, ip, asn});
    return true;
}

bool resources::hasReservation(const peerId& peer, clock::time_point now) const {
    auto it = reservations_.find(peer);
    return it != reservations_.end() && it->second.expires > now;
}

bool resources::removeReservation(const peerId& peer) {
    return reservations_.erase(peer) > 0;
}

std::vector<peerId> resources::expire(clock::time_point now) {
    std::vector<peerId> gone;
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        if (it->second.expires <= now) {
            gone.push_back(it->first);
            it = reservations_.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

bool resources::acquireCircuit(const peerId& initiator, const peerId& target) {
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
