#include "p2p/protocol/relay/resources.hpp"

#include "p2p/crypto/private_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;
using clock = resources::clock;

std::vector<peerId> peers(size_t n) {
    std::vector<peerId> out;
    for (size_t i = 0; i < n; ++i) out.push_back(privateKey::generateEd25519().value().peerId());
    return out;
}

boost::asio::ip::address ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

TEST(RelayResources, TheDefaultsAreTheRelaysLimits) {
    resourceLimits limits;
    EXPECT_EQ(limits.reservationTtl, 1h);
    EXPECT_EQ(limits.maxReservations, 128u);
    EXPECT_EQ(limits.maxReservationsPerIp, 8u);
    EXPECT_EQ(limits.maxReservationsPerSubnet, 32u);
    EXPECT_EQ(limits.maxReservationsPerAsn, 32u);
    EXPECT_EQ(limits.maxCircuitsPerPeer, 16u);
}

TEST(RelayResources, ReservationsAreCountedPerAddressAndInAll) {
    resources r(resourceLimits{});
    auto now = clock::now();
    auto p = peers(130);
    // Eight from one address, the ninth refused; others from other addresses still fit.
    for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(r.reserve(p[i], ip("203.0.113.1"), now)) << i;
    EXPECT_FALSE(r.reserve(p[8], ip("203.0.113.1"), now));
    // The same address reached as IPv4-mapped IPv6 counts as the same address.
    EXPECT_FALSE(r.reserve(p[8], ip("::ffff:203.0.113.1"), now));
    EXPECT_TRUE(r.reserve(p[8], ip("203.0.113.2"), now));
    // 128 in all (from addresses in subnets of their own).
    size_t granted = 9;
    for (size_t i = 9; i < p.size(); ++i)
        if (r.reserve(p[i], ip(("10.0." + std::to_string(i) + ".1").c_str()), now)) ++granted;
    EXPECT_EQ(granted, 128u);
    EXPECT_EQ(r.reservationCount(), 128u);
    EXPECT_FALSE(r.hasReservation(p[129], now));
    // Renewing a held slot is no new reservation.
    EXPECT_TRUE(r.reserve(p[0], ip("203.0.113.1"), now + 1s));
    EXPECT_EQ(r.reservationCount(), 128u);
}

TEST(RelayResources, TheAsnLimitAppliesOnlyWhereTheLookupKnowsTheAsn) {
    resourceLimits limits;
    limits.maxReservationsPerAsn = 2;
    resources r(limits, [](const boost::asio::ip::address& a) -> std::optional<uint32_t> {
        if (a.to_string().starts_with("192.0.2.")) return 64500;
        return std::nullopt;
    });
    auto now = clock::now();
    auto p = peers(6);
    EXPECT_TRUE(r.reserve(p[0], ip("192.0.2.1"), now));
    EXPECT_TRUE(r.reserve(p[1], ip("192.0.2.2"), now));
    EXPECT_FALSE(r.reserve(p[2], ip("192.0.2.3"), now));
    EXPECT_TRUE(r.reserve(p[3], ip("198.51.100.1"), now));
    EXPECT_TRUE(r.reserve(p[4], ip("198.51.100.2"), now));
    EXPECT_TRUE(r.reserve(p[5], ip("198.51.100.3"), now));
}

TEST(RelayResources, ReservationsExpireAndCanBeRemoved) {
    resourceLimits limits;
    limits.maxReservations = 1;
    resources r(limits);
    auto now = clock::now();
    auto p = peers(2);
    ASSERT_TRUE(r.reserve(p[0], std::nullopt, now));
    EXPECT_TRUE(r.hasReservation(p[0], now + 59min));
    EXPECT_FALSE(r.hasReservation(p[0], now + 1h));
    EXPECT_FALSE(r.reserve(p[1], std::nullopt, now + 59min));
    // An expired slot frees its place.
    EXPECT_TRUE(r.reserve(p[1], std::nullopt, now + 1h));
    EXPECT_EQ(r.reservationCount(), 1u);
    EXPECT_TRUE(r.removeReservation(p[1]));
    EXPECT_FALSE(r.removeReservation(p[1]));
    EXPECT_EQ(r.reservationCount(), 0u);

    ASSERT_TRUE(r.reserve(p[0], std::nullopt, now));
    EXPECT_EQ(r.expire(now + 2h), std::vector<peerId>{p[0]});
    EXPECT_EQ(r.reservationCount(), 0u);
}

// Each case fills one share from addresses that belong together, then checks that a
// neighbour inside the same network is refused and one just outside it is not.
struct shareCase {
    const char* name;
    std::vector<const char*> sources;  // used in turn until the share is full
    size_t share;
    const char* sameNetwork;
    const char* otherNetwork;
};

TEST(RelayResources, EachHostAndSubnetGetsItsShare) {
    const shareCase cases[] = {
        {"one IPv4 address", {"203.0.113.7"}, 8, "203.0.113.7", "203.0.113.8"},
        {"one IPv4 address, reached mapped", {"::ffff:203.0.113.7"}, 8, "203.0.113.7", "203.0.113.8"},
        {"one IPv6 /64",
         {"2001:db8:0:1::1", "2001:db8:0:1::2"},
         8,
         "2001:db8:0:1:ffff::9",
         "2001:db8:0:2::1"},
        {"one IPv4 /24 from four addresses",
         {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"},
         32,
         "198.51.100.250",
         "198.51.101.1"},
        {"one IPv6 /56 from four /64s",
         {"2001:db8:0:100::1", "2001:db8:0:101::1", "2001:db8:0:1fe::1", "2001:db8:0:1ff::1"},
         32,
         "2001:db8:0:1aa::1",
         "2001:db8:0:200::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resources r(resourceLimits{});
        auto now = clock::now();
        auto p = peers(c.share + 3);
        size_t granted = 0;
        // Far more attempts than the share, spread over the sources.
        for (size_t i = 0; i < c.share + 1; ++i)
            if (r.reserve(p[i], ip(c.sources[i % c.sources.size()]), now)) ++granted;
        EXPECT_EQ(granted, c.share);
        EXPECT_FALSE(r.reserve(p[c.share + 1], ip(c.sameNetwork), now));
        EXPECT_TRUE(r.reserve(p[c.share + 2], ip(c.otherNetwork), now));
        // A holder renewing from inside the full share keeps its slot.
        EXPECT_TRUE(r.reserve(p[0], ip(c.sources[0]), now + 1s));
        EXPECT_EQ(r.reservationCount(), c.share + 1);
    }
}

TEST(RelayResources, FreedSlotsReturnToTheirShares) {
    resourceLimits limits;
    limits.maxReservationsPerIp = 2;
    limits.maxReservationsPerSubnet = 3;
    resources r(limits);
    auto now = clock::now();
    auto p = peers(6);
    ASSERT_TRUE(r.reserve(p[0], ip("192.0.2.1"), now));
    ASSERT_TRUE(r.reserve(p[1], ip("192.0.2.1"), now + 10min));
    ASSERT_TRUE(r.reserve(p[2], ip("192.0.2.2"), now));
    EXPECT_EQ(r.reservationsFromHost(ip("192.0.2.1")), 2u);
    EXPECT_EQ(r.reservationsFromSubnet(ip("192.0.2.9")), 3u);
    EXPECT_FALSE(r.reserve(p[3], ip("192.0.2.3"), now));
    // Removal frees a slot of the host and of the subnet.
    ASSERT_TRUE(r.removeReservation(p[1]));
    EXPECT_TRUE(r.reserve(p[3], ip("192.0.2.1"), now));
    // Expiry too, and only of what has expired.
    auto expired = r.expire(now + 1h);
    std::sort(expired.begin(), expired.end());
    std::vector<peerId> expected{p[0], p[2], p[3]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expired, expected);
    EXPECT_EQ(r.reservationCount(), 0u);
    EXPECT_EQ(r.reservationsFromSubnet(ip("192.0.2.1")), 0u);
    // A holder that moves to another address leaves its old share.
    ASSERT_TRUE(r.reserve(p[4], ip("192.0.2.1"), now + 2h));
    ASSERT_TRUE(r.reserve(p[4], ip("198.51.100.1"), now + 2h));
    EXPECT_EQ(r.reservationsFromHost(ip("192.0.2.1")), 0u);
    EXPECT_EQ(r.reservationsFromHost(ip("198.51.100.1")), 1u);
}

TEST(RelayResources, CircuitsAreLimitedForCallerAndCalledAlike) {
    resourceLimits limits;
    limits.maxCircuitsPerPeer = 2;
    resources r(limits);
    auto p = peers(5);
    ASSERT_TRUE(r.acquireCircuit(p[0], p[1]));
    ASSERT_TRUE(r.acquireCircuit(p[2], p[1]));
    // p1 is called twice: a third call to it, or a call from it, is refused.
    EXPECT_FALSE(r.acquireCircuit(p[3], p[1]));
    EXPECT_FALSE(r.acquireCircuit(p[1], p[3]));
    EXPECT_EQ(r.circuitsOf(p[3]), 0u);
    ASSERT_TRUE(r.acquireCircuit(p[0], p[3]));
    // p0 called twice.
    EXPECT_FALSE(r.acquireCircuit(p[0], p[4]));
    r.releaseCircuit(p[0], p[1]);
    EXPECT_EQ(r.circuitsOf(p[1]), 1u);
    EXPECT_TRUE(r.acquireCircuit(p[0], p[4]));
    EXPECT_TRUE(r.acquireCircuit(p[3], p[1]));
}

}  // namespace
}  // namespace p2p::relay
