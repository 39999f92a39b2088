#pragma once
// Timeouts the host accepts: a caller's "forever" (duration::max()) would overflow a
// deadline computed from now, so waits are capped at a day.

#include <algorithm>
#include <chrono>

namespace p2p {

inline std::chrono::steady_clock::duration clampTimeout(std::chrono::steady_clock::duration timeout) {
    return std::min<std::chrono::steady_clock::duration>(timeout, std::chrono::hours(24));
}

}  // namespace p2p
