#include "p2p/transport/pending_handshakes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace p2p {
namespace {

boost::asio::ip::address ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

TEST(PendingHandshakes, EachSourceGetsItsShare) {
    pendingHandshakes pending(5, 2);
    auto first = pending.tryAdd(ip("192.0.2.1"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(pending.tryAdd(ip("192.0.2.1")));
    EXPECT_FALSE(pending.tryAdd(ip("192.0.2.1"))) << "over its share";
    EXPECT_EQ(pending.from(ip("192.0.2.1")), 2u);
    EXPECT_EQ(pending.size(), 2u);

    pending.remove(first->admitted);
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending.tryAdd(ip("192.0.2.1"))) << "a finished handshake frees its slot";
}

TEST(PendingHandshakes, AFullListenerEvictsItsOldestHandshakeForTheNewOne) {
    pendingHandshakes pending(3, 2);
    auto a = pending.tryAdd(ip("192.0.2.1"));
    auto b = pending.tryAdd(ip("192.0.2.2"));
    auto c = pending.tryAdd(ip("192.0.2.2"));
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(a->evicted || b->evicted || c->evicted) << "room for all three";

    // Full: a newcomer takes the slot of the oldest handshake, a.
    auto d = pending.tryAdd(ip("192.0.2.3"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->evicted, a->admitted);
    EXPECT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending.from(ip("192.0.2.1")), 0u) << "the evicted one left its source's count";

    // Once b finishes, the next newcomer finds room and evicts nobody.
    pending.remove(b->admitted);
    auto e = pending.tryAdd(ip("192.0.2.4"));
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->evicted);

    // Then the oldest is c, the next oldest d.
    auto f = pending.tryAdd(ip("192.0.2.5"));
    auto g = pending.tryAdd(ip("192.0.2.6"));
    ASSERT_TRUE(f && g);
    EXPECT_EQ(f->evicted, c->admitted);
    EXPECT_EQ(g->evicted, d->admitted);

    // A source at its share is refused even when eviction would make room: its own
    // handshakes are not evicted for it.
    ASSERT_TRUE(pending.tryAdd(ip("192.0.2.6")));
    EXPECT_FALSE(pending.tryAdd(ip("192.0.2.6")));
}

TEST(PendingHandshakes, IdlersFromManySourcesCannotLockANewcomerOut) {
    // Forty sources each hold their share of silent handshakes, more than the listener has.
    pendingHandshakes pending(256, 8);
    std::vector<pendingHandshakes::id> evicted;
    for (int source = 0; source < 40; ++source) {
        const auto from = ip(("198.51.100." + std::to_string(source + 1)).c_str());
        for (int i = 0; i < 8; ++i) {
            auto admitted = pending.tryAdd(from);
            ASSERT_TRUE(admitted);
            if (admitted->evicted) evicted.push_back(*admitted->evicted);
        }
    }
    EXPECT_EQ(pending.size(), 256u);
    EXPECT_EQ(evicted.size(), 40u * 8 - 256);
    // An honest newcomer still gets in, at the cost of the oldest idler.
    auto honest = pending.tryAdd(ip("203.0.113.9"));
    ASSERT_TRUE(honest);
    EXPECT_TRUE(honest->evicted);
    EXPECT_EQ(pending.from(ip("203.0.113.9")), 1u);
}

TEST(PendingHandshakes, RemovingWhatIsNoLongerCountedChangesNothing) {
    pendingHandshakes pending(2, 2);
    auto a = pending.tryAdd(ip("192.0.2.1"));
    auto b = pending.tryAdd(ip("192.0.2.1"));
    ASSERT_TRUE(a && b);
    auto c = pending.tryAdd(ip("192.0.2.9"));
    ASSERT_TRUE(c && c->evicted);
    pending.remove(a->admitted);  // evicted before: already uncounted
    pending.remove(12345);        // never given out
    EXPECT_EQ(pending.size(), 2u);
    pending.remove(b->admitted);
    pending.remove(b->admitted);
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.from(ip("192.0.2.1")), 0u);
}

TEST(PendingHandshakes, ASourceIsAnIpv4AddressOrAnIpv6Slash64) {
    pendingHandshakes pending(8, 2);
    EXPECT_TRUE(pending.tryAdd(ip("2001:db8:1:2::1")));
    EXPECT_TRUE(pending.tryAdd(ip("2001:db8:1:2:ffff::9")));
    EXPECT_FALSE(pending.tryAdd(ip("2001:db8:1:2:1234::5"))) << "same /64";
    EXPECT_TRUE(pending.tryAdd(ip("2001:db8:1:3::1"))) << "the next /64 is another source";

    EXPECT_TRUE(pending.tryAdd(ip("192.0.2.7")));
    EXPECT_TRUE(pending.tryAdd(ip("::ffff:192.0.2.7")));
    EXPECT_FALSE(pending.tryAdd(ip("192.0.2.7"))) << "a mapped IPv4 source is that IPv4 source";
    EXPECT_EQ(pending.from(ip("::ffff:192.0.2.7")), 2u);
}

}  // namespace
}  // namespace p2p
