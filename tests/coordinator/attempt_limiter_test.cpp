#include "src/coordinator/memory_attempt_limiter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace moravine {
namespace {

using namespace std::chrono_literals;

// A limiter on a clock the test moves by hand.
class attemptLimiterTest : public ::testing::Test {
protected:
    memoryAttemptLimiter make(attemptLimits limits) {
        return memoryAttemptLimiter(limits, [this] { return now_; });
    }

    // Charges `client` while it is allowed; how many failures it got.
    static int spend(memoryAttemptLimiter& limiter, const std::string& client, int most = 1000) {
        int n = 0;
        while (n < most && *limiter.allowed(client)) {
            limiter.charge(client);
            ++n;
        }
        return n;
    }

    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(attemptLimiterTest, BurstThenOneForEachRefill) {
    struct caseT {
        const char* name;
        int burst;
        std::chrono::seconds refill;
        std::chrono::seconds pause;  // after the burst is spent
        int expectedAfterPause;
    };
    const caseT cases[] = {
        {"no pause", 10, 6s, 0s, 0},
        {"just short of one refill", 10, 6s, 5s, 0},
        {"one refill", 10, 6s, 6s, 1},
        {"three refills", 10, 6s, 19s, 3},
        {"refilled past the burst", 10, 6s, 3600s, 10},
        {"burst of one", 1, 60s, 60s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto limiter = make({c.burst, c.refill, 100});
        EXPECT_EQ(spend(limiter, "a"), c.burst);
        EXPECT_FALSE(*limiter.allowed("a"));
        now_ += c.pause;
        EXPECT_EQ(spend(limiter, "a"), c.expectedAfterPause);
    }
}

TEST_F(attemptLimiterTest, ClientsHaveTheirOwnBuckets) {
    auto limiter = make({3, 10s, 100});
    EXPECT_EQ(spend(limiter, "a"), 3);
    EXPECT_EQ(spend(limiter, "b"), 3);
    EXPECT_FALSE(*limiter.allowed("a"));
    // Asking costs nothing.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(*limiter.allowed("c"));
    EXPECT_EQ(spend(limiter, "c"), 3);
}

TEST_F(attemptLimiterTest, RefilledClientsAreForgotten) {
    auto limiter = make({2, 10s, 1000});
    for (int i = 0; i < 500; ++i) limiter.charge("client" + std::to_string(i));
    EXPECT_EQ(limiter.trackedClients(), 500u);
    now_ += 9s;
    (void)limiter.allowed("x");
    EXPECT_EQ(limiter.trackedClients(), 500u);
    now_ += 1s;
    (void)limiter.allowed("x");
    EXPECT_EQ(limiter.trackedClients(), 0u);
}

TEST_F(attemptLimiterTest, ClientsBeyondTheTableShareOneBucket) {
    auto limiter = make({2, 10s, 3});
    for (const char* c : {"a", "b", "c"}) limiter.charge(c);
    EXPECT_EQ(limiter.trackedClients(), 3u);
    // Fresh clients now draw from one shared bucket: two failures between all of them.
    EXPECT_EQ(spend(limiter, "d") + spend(limiter, "e") + spend(limiter, "f"), 2);
    EXPECT_EQ(limiter.trackedClients(), 4u);
    // Tracked clients keep their own.
    EXPECT_EQ(spend(limiter, "a"), 1);
}

TEST_F(attemptLimiterTest, AHammeringClientWaitsNoLongerThanAFullRefill) {
    auto limiter = make({5, 10s, 10});
    for (int i = 0; i < 1000; ++i) limiter.charge("a");
    EXPECT_FALSE(*limiter.allowed("a"));
    now_ += 50s;
    EXPECT_EQ(spend(limiter, "a"), 5);
}

}  // namespace
}  // namespace moravine
