/*
 * Picks connections to close from a list of candidates: first how many, then which are eligible,
 * then in what order.
 */
#include "p2p/host/connection_manager.hpp"

#include <algorithm>

namespace p2p {

std::vector<uint64_t> connectionsToTrim(std::vector<trimCandidate> connections,
                                        std::chrono::steady_clock::time_point now, const trimLimits& limits) {
    std::vector<uint64_t> out;
    if (connections.size() <= limits.highWater) return out;
    // Counted over every connection, spared ones included: 200 open with marks of 160 and 192
    // gives 40. Fewer ids come back when too few are eligible.
    size_t excess = connections.size() - std::min(limits.lowWater, limits.highWater);
    std::erase_if(connections, [&](const trimCandidate& c) {
        return c.isProtected || now - c.opened < limits.gracePeriod;
    });
    std::sort(connections.begin(), connections.end(), [](const trimCandidate& a, const trimCandidate& b) {
        if (a.streams != b.streams) return a.streams < b.streams;
        if (a.opened != b.opened) return a.opened < b.opened;
        // Settles full ties, so equal input gives the same order each time.
        return a.id < b.id;
    });
    for (size_t i = 0; i < connections.size() && out.size() < excess; ++i) out.push_back(connections[i].id);
    return out;
}

}  // namespace p2p
