/*
 * Runs expandWildcards on listen addresses and a made-up interface list, so those results don't
 * depend on the machine, then checks that interfaceAddresses finds the real loopback address. A
 * wildcard is replaced in place by the interface addresses of its own family, while other
 * addresses pass through.
 */
#include "p2p/host/interface_addresses.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

namespace ip = boost::asio::ip;

multiaddr addr(const std::string& text) {
    return multiaddr::fromString(text).value();
}

TEST(InterfaceAddresses, ExpandsWildcardsPerFamilyAndKeepsTheRest) {
    std::vector<ip::address> interfaces{ip::make_address("127.0.0.1"), ip::make_address("192.168.1.20"),
                                        ip::make_address("::1"), ip::make_address("fe80::1"),
                                        ip::make_address("2001:db8::7")};
    auto out = expandWildcards(
        {addr("/ip4/0.0.0.0/tcp/4001"), addr("/ip4/10.1.1.1/tcp/5"), addr("/ip4/0.0.0.0/udp/4001/quic-v1"),
         addr("/ip6/::/tcp/7"), addr("/ip4/127.0.0.1/tcp/4001")},
        interfaces);
    std::vector<multiaddr> expected{addr("/ip4/127.0.0.1/tcp/4001"),
                                    addr("/ip4/192.168.1.20/tcp/4001"),
                                    addr("/ip4/10.1.1.1/tcp/5"),
                                    addr("/ip4/127.0.0.1/udp/4001/quic-v1"),
                                    addr("/ip4/192.168.1.20/udp/4001/quic-v1"),
                                    addr("/ip6/::1/tcp/7"),
                                    addr("/ip6/2001:db8::7/tcp/7")};
    EXPECT_EQ(out, expected);
}

TEST(InterfaceAddresses, NoInterfacesLeavesNothingForAWildcard) {
    EXPECT_TRUE(expandWildcards({addr("/ip4/0.0.0.0/tcp/1")}, {}).empty());
    // A DNS name is no wildcard, so it survives even without interfaces.
    EXPECT_EQ(expandWildcards({addr("/dns4/example.com/tcp/1")}, {}),
              std::vector<multiaddr>{addr("/dns4/example.com/tcp/1")});
}

TEST(InterfaceAddresses, TheMachineHasItsLoopbackAddress) {
    auto all = interfaceAddresses();
    EXPECT_NE(std::find(all.begin(), all.end(), ip::make_address("127.0.0.1")), all.end());
}

}  // namespace
}  // namespace p2p
