#include "p2p/transport/pending_handshakes.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

boost::asio::ip::address ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

TEST(PendingHandshakes, EachSourceGetsItsShareUntilTheListenerIsFull) {
    pendingHandshakes pending(5, 2);
    EXPECT_TRUE(pending.tryAdd(ip("192.0.2.1")));
    EXPECT_TRUE(pending.tryAdd(ip("192.0.2.1")));
    EXPECT_FALSE(pending.tryAdd(ip("192.0.2.1"))) << "over its share";
    EXPECT_TRUE(pending.tryAdd(ip("192.0.2.2")));
    EXPECT_TRUE(pending.tryAdd(ip("192.0.2.2")));
    EXPECT_TRUE(pending.tryAdd(ip("192.0.2.3")));
    EXPECT_FALSE(pending.tryAdd(ip("192.0.2.4"))) << "the listener is full";
    EXPECT_EQ(pending.size(), 5u);
    EXPECT_EQ(pending.from(ip("192.0.2.1")), 2u);

    pending.remove(ip("192.0.2.1"));
    EXPECT_EQ(pending.size(), 4u);
    EXPECT_TRUE(pending.tryAdd(ip("192.0.2.1"))) << "a finished handshake frees its slot";
}

TEST(PendingHandshakes, RemovingWhatWasNeverCountedChangesNothing) {
    pendingHandshakes pending(4, 2);
    ASSERT_TRUE(pending.tryAdd(ip("192.0.2.1")));
    pending.remove(ip("192.0.2.9"));
    pending.remove(ip("2001:db8::1"));
    EXPECT_EQ(pending.size(), 1u);
    pending.remove(ip("192.0.2.1"));
    pending.remove(ip("192.0.2.1"));
    EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingHandshakes, AnIpv6SourceIsItsSlash64) {
    pendingHandshakes pending(8, 2);
    EXPECT_TRUE(pending.tryAdd(ip("2001:db8:1:2::1")));
    EXPECT_TRUE(pending.tryAdd(ip("2001:db8:1:2:ffff::9")));
    EXPECT_FALSE(pending.tryAdd(ip("2001:db8:1:2:1234::5"))) << "same /64";
    EXPECT_TRUE(pending.tryAdd(ip("2001:db8:1:3::1"))) << "the next /64 is another source";
}

TEST(PendingHandshakes, AMappedIpv4SourceIsThatIpv4Source) {
    pendingHandshakes pending(8, 2);
    EXPECT_TRUE(pending.tryAdd(ip("192.0.2.7")));
    EXPECT_TRUE(pending.tryAdd(ip("::ffff:192.0.2.7")));
    EXPECT_FALSE(pending.tryAdd(ip("192.0.2.7")));
    EXPECT_EQ(pending.from(ip("::ffff:192.0.2.7")), 2u);
}

}  // namespace
}  // namespace p2p
