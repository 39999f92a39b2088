/*
 * Keeps one record per peer in a map behind one mutex. Setters go through touch(), which finds or
 * makes the entry and stamps it with the next value of a counter; the smallest stamp is evicted
 * when the map is full. Getters do not stamp, so reading about a peer does not protect it from
 * eviction. They return copies, because a reference into the map would outlive the lock.
 */
#include "p2p/host/peer_store.hpp"

#include <algorithm>

namespace p2p {

// The caller must hold mutex_ and drop the reference before releasing it, since a later call may
// evict the entry.
peerStore::entry& peerStore::touch(const peerId& peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
        if (peers_.size() >= maxPeers) {
            // A linear scan, needed only when a new peer meets a full map. It runs before the
            // insertion because the new entry's stamp is still 0 and would be the smallest.
            auto stalest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
                return a.second.touched < b.second.touched;
            });
            peers_.erase(stalest);
        }
        it = peers_.emplace(peer, entry{}).first;
    }
    it->second.touched = ++clock_;
    return it->second;
}

void peerStore::addAddresses(const peerId& peer, const std::vector<multiaddr>& addresses) {
    if (addresses.empty()) return;
    std::lock_guard lock(mutex_);
    auto& known = touch(peer).record.addresses;
    std::vector<multiaddr> merged;
    for (const auto& a : addresses) {
        if (a.empty() || std::find(merged.begin(), merged.end(), a) != merged.end()) continue;
        merged.push_back(a);
    }
    // With A, B known and C, B added, merged starts as C, B and gains only A. The cut below
    // therefore drops from the old end.
    for (auto& a : known)
        if (std::find(merged.begin(), merged.end(), a) == merged.end()) merged.push_back(std::move(a));
    if (merged.size() > maxAddressesPerPeer) merged.resize(maxAddressesPerPeer);
    known = std::move(merged);
}

// Unlike addAddresses(), an empty list still creates or refreshes the entry, and clears its
// addresses.
void peerStore::setAddresses(const peerId& peer, const std::vector<multiaddr>& addresses) {
    std::lock_guard lock(mutex_);
    auto& known = touch(peer).record.addresses;
    known.clear();
    for (const auto& a : addresses) {
        if (known.size() == maxAddressesPerPeer) break;
        if (!a.empty() && std::find(known.begin(), known.end(), a) == known.end()) known.push_back(a);
    }
}

std::vector<multiaddr> peerStore::addresses(const peerId& peer) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    return it == peers_.end() ? std::vector<multiaddr>{} : it->second.record.addresses;
}

void peerStore::setProtocols(const peerId& peer, const std::vector<std::string>& protocols) {
    std::lock_guard lock(mutex_);
    auto& known = touch(peer).record.protocols;
    known.clear();
    for (const auto& p : protocols) {
        if (known.size() == maxProtocolsPerPeer) break;
        // Skipped ids take up no place, so they do not count towards the bound.
        if (p.empty() || p.size() > maxTextLength) continue;
        if (std::find(known.begin(), known.end(), p) == known.end()) known.push_back(p);
    }
}

std::vector<std::string> peerStore::protocols(const peerId& peer) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    return it == peers_.end() ? std::vector<std::string>{} : it->second.record.protocols;
}

bool peerStore::supports(const peerId& peer, std::string_view protocol) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return false;
    const auto& known = it->second.record.protocols;
    return std::find(known.begin(), known.end(), protocol) != known.end();
}

void peerStore::setAgentVersion(const peerId& peer, std::string_view agent) {
    std::lock_guard lock(mutex_);
    // A text of 300 bytes keeps its first 256; a shorter one is kept whole.
    touch(peer).record.agentVersion = std::string(agent.substr(0, maxTextLength));
}

void peerStore::setProtocolVersion(const peerId& peer, std::string_view version) {
    std::lock_guard lock(mutex_);
    touch(peer).record.protocolVersion = std::string(version.substr(0, maxTextLength));
}

bool peerStore::setPublicKey(const peerId& peer, const publicKey& key) {
    // Checked before touch(), so a key that does not match can neither create an entry nor evict
    // another peer.
    if (key.toPeerId() != peer) return false;
    std::lock_guard lock(mutex_);
    touch(peer).record.key = key;
    return true;
}

// One lock covers the whole record, so its fields belong together; separate getter calls may
// straddle an update.
std::optional<peerRecord> peerStore::get(const peerId& peer) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return std::nullopt;
    return it->second.record;
}

std::vector<peerId> peerStore::peers() const {
    std::lock_guard lock(mutex_);
    std::vector<peerId> out;
    out.reserve(peers_.size());
    for (const auto& [id, e] : peers_) out.push_back(id);
    return out;
}

void peerStore::remove(const peerId& peer) {
    std::lock_guard lock(mutex_);
    peers_.erase(peer);
}

}  // namespace p2p
