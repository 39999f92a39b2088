/*
 * Exercises the token buckets that bound how many failures a client may have, and the nested
 * budgets that stack such buckets for IPv6 prefixes. A test takes a limiter or budget from its
 * fixture's make(), drains it with spend(), which alternates allowed() and charge() until refused,
 * then moves now_ forward and counts what came back. The buckets read now_ through a callback, so
 * no test sleeps and the counts are exact. The budget fixture derives from the limiter fixture to
 * reuse that clock.
 */
#include "src/coordinator/client_budget.hpp"
#include "src/coordinator/memory_attempt_limiter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moravine {
namespace {

using namespace std::chrono_literals;

// A limiter on a clock the test moves by hand.
class attemptLimiterTest : public ::testing::Test {
protected:
    // The limiter's clock reads now_ through `this` at each call, so it sees later changes, and
    // the limiter must not outlive the fixture.
    memoryAttemptLimiter make(attemptLimits limits) {
        return memoryAttemptLimiter(limits, [this] { return now_; });
    }

    // Charges `client` while it is allowed; how many failures it got.
    static int spend(memoryAttemptLimiter& limiter, const std::string& client, int most = 1000) {
        // `most` ends the loop if the limiter never refuses: the test then fails on a count of
        // 1000 instead of hanging.
        int n = 0;
        while (n < most && *limiter.allowed(client)) {
            limiter.charge(client);
            ++n;
        }
        return n;
    }

    // Starts well past the clock's epoch, so that going back by a refill span does not give a
    // negative time.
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
    // Refills count in whole tokens and stop at the burst: 19 s at 6 s each gives 3, while 3600 s
    // would give 600 but is capped at 10.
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
        // The clock is not set back between cases; a fresh limiter for each keeps them
        // independent.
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

// One charge against a burst of 2 leaves a client one token short, which takes 10 s to come back.
// At 9 s the entries must stay; at 10 s the buckets are full, no different from new clients, and
// the next call to allowed() drops them. Asking for "x" adds no entry of its own.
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

// With room for 3 clients, the fourth entry counted is the shared bucket. The operands of the sum
// may run in either order, but together they get 2. "a" was charged once out of 2, so it has 1
// left.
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

// Charges on an empty bucket leave no debt: after 1000 of them, 5 tokens at 10 s each are back in
// 50 s.
TEST_F(attemptLimiterTest, AHammeringClientWaitsNoLongerThanAFullRefill) {
    auto limiter = make({5, 10s, 10});
    for (int i = 0; i < 1000; ++i) limiter.charge("a");
    EXPECT_FALSE(*limiter.allowed("a"));
    now_ += 50s;
    EXPECT_EQ(spend(limiter, "a"), 5);
}

TEST_F(attemptLimiterTest, AChargeOfSeveralTokensNeverTakesMoreThanTheBucket) {
    auto limiter = make({10, 1s, 10});
    limiter.charge("a", 4);
    EXPECT_EQ(spend(limiter, "a"), 6);
    // A charge beyond the bucket only empties it: one full refill brings it all back.
    limiter.charge("b", 1000);
    EXPECT_FALSE(*limiter.allowed("b"));
    now_ += 10s;
    EXPECT_EQ(spend(limiter, "b"), 10);
}

// An IPv4-mapped address counts as the plain IPv4 one, so a client cannot get a second bucket that
// way. For IPv6 the /56 keeps the upper byte of the fourth group, 2a3 becoming 200, and the /48
// drops the group.
TEST(ClientScopes, IPv6ClientsAreNestedInTheirPrefixes) {
    auto scopes = [](const char* text) { return clientScopes(boost::asio::ip::make_address(text)); };
    EXPECT_EQ(scopes("203.0.113.7"), std::vector<std::string>{"203.0.113.7"});
    EXPECT_EQ(scopes("::ffff:203.0.113.7"), std::vector<std::string>{"203.0.113.7"});
    EXPECT_EQ(scopes("2001:db8:1:2a3:4:5:6:7"),
              (std::vector<std::string>{"2001:db8:1:2a3::/64", "2001:db8:1:200::/56", "2001:db8:1::/48"}));
    EXPECT_EQ(clientScopes(std::nullopt), std::vector<std::string>{""});
}

// Nested budgets on the test's clock: a client's budget of 2 (one more every 10 s), 8 for its
// /56 and 32 for its /48.
class clientBudgetTest : public attemptLimiterTest {
protected:
    // Hides the base make(). The budget decides the limits of each limiter it requests; the
    // factory only puts them on the test's clock.
    clientBudget make() {
        return clientBudget(
            [this](std::string_view, attemptLimits limits) {
                return std::make_shared<memoryAttemptLimiter>(limits, [this] { return now_; });
            },
            "test", {2, 10s, 100'000});
    }

    // Charges the client at `address` while it is allowed; how many it got.
    static int spend(clientBudget& budget, const std::string& address, int most = 1000) {
        auto scopes = clientScopes(boost::asio::ip::make_address(address));
        int n = 0;
        while (n < most && *budget.allowed(scopes)) {
            budget.charge(scopes);
            ++n;
        }
        return n;
    }
};

TEST_F(clientBudgetTest, WiderScopesBoundTheClientsInThem) {
    struct caseT {
        const char* name;
        std::vector<std::string> clients;  // each spends all it may, in turn
        int expectedTotal;
    };
    // `format` needs exactly one conversion that takes an int, and the result must fit in 64
    // bytes.
    auto many = [](const std::string& format, int count) {
        std::vector<std::string> out;
        char text[64];
        for (int i = 0; i < count; ++i) {
            std::snprintf(text, sizeof text, format.c_str(), i);
            out.emplace_back(text);
        }
        return out;
    };
    // Each client could spend 2 alone. Sixteen /64s in one /56 would take 32 but stop at 8; 64
    // /56s in one /48 would take 128 but stop at 32. IPv4 addresses have no wider scope, so 5 of
    // them get the full 10.
    const caseT cases[] = {
        {"one /64 gets its own budget", {"2001:db8:1:1::1", "2001:db8:1:1::2"}, 2},
        {"a /56 holds four clients' worth", many("2001:db8:1:%x::1", 16), 8},
        {"a /48 holds sixteen, across its /56s", many("2001:db8:1:%x00::1", 64), 32},
        {"separate /48s have their own", many("2001:db8:%x::1", 8), 16},
        {"IPv4 addresses each have their own", many("198.51.100.%d", 5), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = make();
        int total = 0;
        for (const auto& client : c.clients) total += spend(budget, client);
        EXPECT_EQ(total, c.expectedTotal);
    }
}

TEST_F(clientBudgetTest, AFullPrefixRefusesEveryClientInItUntilItRefills) {
    auto budget = make();
    // Each client sits in its own /56, so the first 16 use up the /48's 32 tokens. The ff00
    // client's own /64 and /56 are still full, which leaves the /48 as the reason it is refused.
    for (int i = 0; i < 64; ++i) spend(budget, "2001:db8:7:" + std::to_string(i) + "00::1");
    EXPECT_EQ(spend(budget, "2001:db8:7:ff00::1"), 0);
    // Another /48 is untouched.
    EXPECT_EQ(spend(budget, "2001:db8:8::1"), 2);
    // The /48 earns a token back every 10 s / 16.
    now_ += 700ms;
    // One token takes 625 ms, so 700 ms is enough for one but not for two.
    EXPECT_EQ(spend(budget, "2001:db8:7:ff00::1"), 1);
}

TEST_F(clientBudgetTest, DrainingEmptiesEveryScope) {
    auto budget = make();
    auto scopes = clientScopes(boost::asio::ip::make_address("2001:db8:9:1::1"));
    ASSERT_TRUE(*budget.allowed(scopes));
    budget.drain(scopes);
    EXPECT_EQ(spend(budget, "2001:db8:9:1::1"), 0);
    EXPECT_EQ(spend(budget, "2001:db8:9:2::1"), 0);  // same /56 and /48
    // A whole client's refill (2 x 10 s) brings every scope back.
    now_ += 20s;
    // The /48 needs the same 20 s as the /64: 32 tokens at 625 ms each.
    EXPECT_EQ(spend(budget, "2001:db8:9:1::1"), 2);
}

}  // namespace
}  // namespace moravine
