#pragma once
// What the coordinator's routes have done, for an operator's metrics: plain counters that the
// routes bump as they answer and that any thread may read. Relaxed atomics, so counting costs a
// few nanoseconds a request; two counters read one after the other may be a moment apart.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace moravine {

// The routes requests are counted under: a fixed set, never the raw path (which carries codes).
enum class coordinatorRoute { health, create, claim, finalize, site, other };
inline constexpr std::array<std::string_view, 6> coordinatorRouteNames{"health",   "create", "claim",
                                                                       "finalize", "site",   "other"};

// Status classes 1xx to 5xx, by their first digit minus one.
inline constexpr size_t statusClassCount = 5;

struct coordinatorCounters {
    // Transfers created, claimed (the record handed out) and finalized.
    std::atomic<uint64_t> created{0};
    std::atomic<uint64_t> claimed{0};
    std::atomic<uint64_t> finalized{0};
    // Claims of a code that does not exist: the misses a guesser makes.
    std::atomic<uint64_t> claimMisses{0};
    // Claims refused because the client is out of failed attempts.
    std::atomic<uint64_t> claimsRefused{0};
    // Registry operations that failed because the shared store could not be reached, and
    // creates refused because the registry was full.
    std::atomic<uint64_t> registryUnavailable{0};
    std::atomic<uint64_t> registryBusy{0};
    // Requests answered, by route and status class.
    std::array<std::array<std::atomic<uint64_t>, statusClassCount>, coordinatorRouteNames.size()> requests{};

    void countRequest(coordinatorRoute route, int status) {
        const int statusClass = status / 100 - 1;
        if (statusClass < 0 || statusClass >= static_cast<int>(statusClassCount)) return;
        requests[static_cast<size_t>(route)][static_cast<size_t>(statusClass)].fetch_add(
            1, std::memory_order_relaxed);
    }
};

inline void bump(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace moravine
