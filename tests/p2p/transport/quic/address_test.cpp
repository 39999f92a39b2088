/*
 * Checks both directions of the conversion between multiaddrs and UDP endpoints. A table pairs
 * address texts with the verdicts expected for dialling and for listening, and the later tests
 * compare printed addresses, so a wrong host, port or suffix shows up in the text. The texts
 * become addresses through parse, which records bad text as a failure and lets the test go on.
 */
#include "p2p/transport/quic/address.hpp"

#include "p2p/transport/quic/errors.hpp"

#include <gtest/gtest.h>

namespace p2p::quic {
namespace {

multiaddr parse(const char* text) {
    auto address = multiaddr::fromString(text);
    EXPECT_TRUE(address) << text;
    return address ? *address : multiaddr{};
}

TEST(QuicAddress, RecognisesOnlyQuicV1OverUdp) {
    struct {
        const char* text;
        bool dial;
        bool listen;
    } cases[] = {
        {"/ip4/127.0.0.1/udp/4001/quic-v1", true, true},
        {"/ip6/::1/udp/4001/quic-v1", true, true},
        {"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv", true,
         false},
        {"/ip4/127.0.0.1/udp/4001/quic", false, false},
        {"/ip4/127.0.0.1/tcp/4001", false, false},
        {"/ip4/127.0.0.1/udp/4001", false, false},
        {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport", false, false},
        {"/dns4/example.com/udp/4001/quic-v1", false, false},
        {"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv/"
         "p2p-circuit",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = parse(c.text);
        // The second argument admits a trailing /p2p part. The third row therefore expects true
        // here and false without the flag.
        EXPECT_EQ(isQuicAddress(address, true), c.dial);
        EXPECT_EQ(isQuicAddress(address), c.listen);
        // Conversion goes by the stricter verdict, so the row ending in a peer ID can be dialled
        // but yields no endpoint.
        EXPECT_EQ(toUdpEndpoint(address).has_value(), c.listen);
    }
}

TEST(QuicAddress, ConvertsBothWays) {
    // Port 0 has to survive both conversions, since it is what a listener passes to have a port
    // chosen.
    for (const char* text : {"/ip4/192.0.2.7/udp/443/quic-v1", "/ip6/2001:db8::1/udp/0/quic-v1"}) {
        SCOPED_TRACE(text);
        auto udp = toUdpEndpoint(parse(text));
        ASSERT_TRUE(udp);
        EXPECT_EQ(toQuicAddress(*udp).toString(), text);
    }
    auto refused = toUdpEndpoint(parse("/ip4/127.0.0.1/tcp/1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errc::unsupportedAddress);
}

TEST(QuicAddress, MappedAndScopedAddressesPrintAsPlainAddresses) {
    auto mapped = boost::asio::ip::make_address("::ffff:10.1.2.3");
    EXPECT_EQ(toQuicAddress({mapped, 9}).toString(), "/ip4/10.1.2.3/udp/9/quic-v1");
    // The %1 is an IPv6 scope, which the printed multiaddr leaves out.
    auto scoped = boost::asio::ip::make_address("fe80::1%1");
    EXPECT_EQ(toQuicAddress({scoped, 9}).toString(), "/ip6/fe80::1/udp/9/quic-v1");
}

}  // namespace
}  // namespace p2p::quic
