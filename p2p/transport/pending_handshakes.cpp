/*
 * Keeps two maps in step: handshakes ordered by id, which gives the oldest at once, and a count
 * per source. tryAdd and remove both drop entries through forget, so the counts always match the
 * entries.
 */
#include "p2p/transport/pending_handshakes.hpp"

namespace p2p {

std::optional<pendingHandshakes::admission> pendingHandshakes::tryAdd(
    const boost::asio::ip::address& source) {
    if (limit_ == 0 || perSourceLimit_ == 0) return std::nullopt;
    const addressPrefix key = hostOf(source);
    auto counted = bySource_.find(key);
    // Checked before any eviction, so a source at its share cannot push out others' handshakes.
    if (counted != bySource_.end() && counted->second >= perSourceLimit_) return std::nullopt;
    admission out;
    if (byAge_.size() >= limit_) {
        out.evicted = byAge_.begin()->first;
        forget(byAge_.begin());
    }
    out.admitted = next_++;
    byAge_.emplace(out.admitted, key);
    ++bySource_[key];
    return out;
}

void pendingHandshakes::remove(id handshake) {
    auto it = byAge_.find(handshake);
    if (it != byAge_.end()) forget(it);
}

void pendingHandshakes::forget(std::map<id, addressPrefix>::iterator it) {
    auto counted = bySource_.find(it->second);
    // Dropping zero counts keeps the map no larger than the handshakes in progress.
    if (counted != bySource_.end() && --counted->second == 0) bySource_.erase(counted);
    byAge_.erase(it);
}

size_t pendingHandshakes::from(const boost::asio::ip::address& source) const {
    auto it = bySource_.find(hostOf(source));
    return it == bySource_.end() ? 0 : it->second;
}

}  // namespace p2p
