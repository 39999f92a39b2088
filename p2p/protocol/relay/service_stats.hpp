#pragma once
// What the relay service has done, for whoever watches it (an operator's metrics). The service
// updates the fields on the network thread; any thread may read them at any time. Relaxed
// atomics: each value is exact on its own, but two values read one after the other may be a
// moment apart.

#include <atomic>
#include <cstdint>

namespace p2p::relay {

struct serviceStats {
    // Reservations held now (expired ones count until the next reserve or connect reaps them).
    std::atomic<uint64_t> reservations{0};
    // New reservations granted (renewals not counted) and reservation requests refused.
    std::atomic<uint64_t> reservationsGranted{0};
    std::atomic<uint64_t> reservationsRefused{0};
    // Relayed connections open now, opened so far, and connect requests refused for any reason.
    std::atomic<uint64_t> circuits{0};
    std::atomic<uint64_t> circuitsOpened{0};
    std::atomic<uint64_t> circuitsRefused{0};
    // Bytes carried over relayed connections, both directions together, as they pass.
    std::atomic<uint64_t> bytesRelayed{0};
};

}  // namespace p2p::relay
