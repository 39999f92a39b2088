#pragma once
// What the fuzz targets share to state their properties. A property that does not hold
// aborts, which libFuzzer reports with the input that broke it.

#include "p2p/crypto/peer_id.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace p2p::fuzzing {

// Names the property's line before aborting: the optimizer folds the aborts together, so the
// stack trace alone cannot tell which check failed.
// (std::source_location would do, but clang 14 lacks it with this standard library.)
inline void check(bool condition, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "property failed at %s:%u\n", file, line);
    std::abort();
}

template <class Unique>
bool allDistinct(std::vector<Unique> items) {
    std::sort(items.begin(), items.end());
    return std::adjacent_find(items.begin(), items.end()) == items.end();
}

// A peer ID of the given number (an inline Ed25519-typed key), for remotes and observers.
inline peerId somePeer(uint8_t n) {
    const uint8_t key[] = {0x08, 0x01, 0x12, 0x01, n};
    return peerId::fromSerializedPublicKey(key);
}

}  // namespace p2p::fuzzing
