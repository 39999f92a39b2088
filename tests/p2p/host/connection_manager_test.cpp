/*
 * Hands hand-built tables of connections to connectionsToTrim and compares the ids it returns,
 * order included, with the expected ones. The current time is passed in and the row times are
 * offsets from it, so the outcome doesn't depend on how long a test takes.
 */
#include "p2p/host/connection_manager.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

TEST(ConnectionManager, TrimsDownToTheLowWaterMarkOnlyAboveTheHighOne) {
    trimLimits limits{.lowWater = 2, .highWater = 4, .gracePeriod = 10s};
    auto now = clock::now();
    std::vector<trimCandidate> table;
    // Ages run from 59s for id 1 down to 56s for id 4, all past the grace period, so only the
    // high-water mark holds them back.
    for (uint64_t id = 1; id <= 4; ++id)
        table.push_back({id, now - 60s + std::chrono::seconds(id), 0, false});
    EXPECT_TRUE(connectionsToTrim(table, now, limits).empty()) << "at the high-water mark nothing goes";
    table.push_back({5, now - 30s, 0, false});
    // Five connections, none busy: the three oldest go, leaving two.
    EXPECT_EQ(connectionsToTrim(table, now, limits), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(ConnectionManager, SparesYoungProtectedAndBusyConnectionsInThatOrder) {
    trimLimits limits{.lowWater = 1, .highWater = 2, .gracePeriod = 10s};
    auto now = clock::now();
    struct {
        const char* name;
        std::vector<trimCandidate> table;
        std::vector<uint64_t> expected;
    } cases[] = {
        {"young ones stay even if that leaves us above the mark",
         {{1, now - 1s, 0, false}, {2, now - 2s, 0, false}, {3, now - 60s, 0, false}},
         {3}},
        {"protected peers stay",
         {{1, now - 90s, 0, true}, {2, now - 80s, 0, false}, {3, now - 70s, 0, false}},
         {2, 3}},
        {"idle before busy, then oldest first",
         {{1, now - 90s, 5, false},
          {2, now - 80s, 0, false},
          {3, now - 70s, 1, false},
          {4, now - 60s, 0, false}},
         {2, 4, 3}},
        {"the grace period ends exactly at its length",
         {{1, now - 10s, 0, false}, {2, now - 10s + 1ms, 0, false}, {3, now - 11s, 0, false}},
         {3, 1}},
    };
    // With marks 1 and 2, the four idle and busy rows need three cuts: 2 and 4 are idle, then
    // comes 3 with count 1. Id 1 is the oldest but has count 5 and survives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectionsToTrim(c.table, now, limits), c.expected);
    }
}

TEST(ConnectionManager, LowWaterAboveHighWaterTrimsToTheHighOne) {
    // Three connections exceed 2 by one, so one goes; with no grace period, age spares none of
    // them.
    trimLimits limits{.lowWater = 5, .highWater = 2, .gracePeriod = 0s};
    auto now = clock::now();
    std::vector<trimCandidate> table{
        {1, now - 3s, 0, false}, {2, now - 2s, 0, false}, {3, now - 1s, 0, false}};
    EXPECT_EQ(connectionsToTrim(table, now, limits), (std::vector<uint64_t>{1}));
}

}  // namespace
}  // namespace p2p
