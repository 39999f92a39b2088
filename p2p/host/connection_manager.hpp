#pragma once
// Connection trimming: when the host holds more connections than the high-water mark, it
// closes some until it is back at the low-water mark, as libp2p's basic connection manager
// does. Connections younger than the grace period are spared (a fresh dial is about to be
// used), as are connections to protected peers (a relay that holds our reservation).
// Among the rest, those carrying the fewest streams go first, the oldest among equals.
// No I/O: the swarm asks, then closes what it is told.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace p2p {

struct trimLimits {
    size_t lowWater = 160;
    size_t highWater = 192;
    std::chrono::steady_clock::duration gracePeriod = std::chrono::seconds(20);
};

struct trimCandidate {
    uint64_t id = 0;
    std::chrono::steady_clock::time_point opened;
    size_t streams = 0;
    bool isProtected = false;
};

// The ids to close, in closing order; empty while the count is at most limits.highWater.
std::vector<uint64_t> connectionsToTrim(std::vector<trimCandidate> connections,
                                        std::chrono::steady_clock::time_point now, const trimLimits& limits);

}  // namespace p2p
