#pragma once
// Link conditions on a router of the NAT topology (topology.sh shape): a rate cap, a random
// loss rate and a one-way delay, for everything the router forwards in either direction.

#include "tests/netns/netns.hpp"

#include <fmt/format.h>

#include <string>

namespace p2p::testing::netns {

struct linkConditions {
    double rateMbit = 0;     // 0: no cap
    double lossPercent = 0;  // of the packets crossing the router, each direction
    double delayMs = 0;      // one way, added by each crossing
};

// Applies `conditions` to router `router` ("ra" or "rb") of `topo`; the error text when it fails.
inline std::string shape(const topology& topo, std::string_view router, const linkConditions& conditions) {
    auto r = run({"bash", scriptPath(), "shape", topo.prefix(), std::string(router),
                  fmt::format("{}", conditions.rateMbit), fmt::format("{:.2f}", conditions.lossPercent),
                  fmt::format("{}", conditions.delayMs), LINK_DELAY_BINARY});
    return r.exitCode == 0 ? std::string() : "shaping " + std::string(router) + " failed: " + r.err;
}

}  // namespace p2p::testing::netns
