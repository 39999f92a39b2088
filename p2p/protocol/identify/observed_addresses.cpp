/*
 * Keeps a small table of addresses, each with the distinct peers that reported it and a stamp from
 * a shared counter. Recording updates or adds a slot under the mutex; reading copies the table
 * under the mutex and ranks the copy outside it. Eviction and ranking use the same two keys in
 * opposite directions, so the slot evicted is the one that would be listed last.
 */
#include "p2p/protocol/identify/observed_addresses.hpp"

#include <algorithm>

namespace p2p::identify {

void observedAddresses::record(const peerId& observer, const multiaddr& address) {
    if (address.empty() || address.isRelayed()) return;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const slot& s) { return s.address == address; });
    if (it == slots_.end()) {
        if (slots_.size() == maxAddresses) {
            // Among slots with 3 observers at order 5, 1 at order 9 and 1 at order 2, the last one
            // goes.
            auto weakest = std::min_element(slots_.begin(), slots_.end(), [](const slot& a, const slot& b) {
                if (a.observers.size() != b.observers.size()) return a.observers.size() < b.observers.size();
                return a.order < b.order;
            });
            slots_.erase(weakest);
        }
        slots_.push_back(slot{address, {}, 0});
        // push_back may reallocate, so the iterator is taken afresh.
        it = slots_.end() - 1;
    }
    // Refreshed on every report, even when the observer is already known or the observer list is
    // full.
    it->order = ++counter_;
    if (it->observers.size() < maxObservers &&
        std::find(it->observers.begin(), it->observers.end(), observer) == it->observers.end())
        it->observers.push_back(observer);
}

std::vector<observedAddresses::entry> observedAddresses::entries() const {
    std::vector<slot> copy;
    {
        std::lock_guard lock(mutex_);
        copy = slots_;
    }
    std::sort(copy.begin(), copy.end(), [](const slot& a, const slot& b) {
        if (a.observers.size() != b.observers.size()) return a.observers.size() > b.observers.size();
        return a.order > b.order;
    });
    std::vector<entry> out;
    out.reserve(copy.size());
    for (auto& s : copy) out.push_back(entry{std::move(s.address), s.observers.size()});
    return out;
}

std::vector<multiaddr> observedAddresses::addresses() const {
    std::vector<multiaddr> out;
    for (auto& e : entries()) out.push_back(std::move(e.address));
    return out;
}

}  // namespace p2p::identify
