/*
 * Checks how hole punching picks addresses: which can be punched, which a host offers, which of a
 * peer's offered ones are worth dialing, and which unseen ones can be guessed. The tests pass
 * address lists straight to the functions and compare the results in order, so they need no hosts
 * or sockets. isPunchable is tested alone first, then handed to offeredAddresses as its filter;
 * punchTargets takes a filter that stands for what the dialer can use.
 */
#include "p2p/protocol/holepunch/addresses.hpp"

#include "p2p/crypto/private_key.hpp"

#include <gtest/gtest.h>

namespace p2p::holepunch {
namespace {

multiaddr addr(std::string_view text) {
    return multiaddr::fromString(text).value();
}

std::vector<multiaddr> addrs(std::initializer_list<std::string_view> texts) {
    std::vector<multiaddr> out;
    for (auto t : texts) out.push_back(addr(t));
    return out;
}

TEST(HolePunchAddresses, PunchableAddresses) {
    struct caseT {
        std::string address;
        bool punchable;
    };
    auto relayPeer = privateKey::generateEd25519().value().peerId().toString();
    const caseT cases[] = {
        {"/ip4/198.51.100.1/tcp/4001", true},
        {"/ip4/10.0.0.2/udp/4001/quic-v1", true},  // private: a peer on the same network may use it
        {"/ip6/2001:db8::1/tcp/4001", true},
        {"/ip4/127.0.0.1/tcp/4001", false},
        {"/ip6/::1/udp/4001/quic-v1", false},
        {"/ip4/169.254.3.4/tcp/4001", false},
        {"/ip6/fe80::1/tcp/4001", false},
        {"/dns4/example.com/tcp/4001", false},
        {"/ip4/198.51.100.1/tcp/4001/p2p/" + relayPeer + "/p2p-circuit", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isPunchable(addr(c.address)), c.punchable);
    }
}

TEST(HolePunchAddresses, OffersObservedThenMappedThenListenAddresses) {
    // Six addresses go in and four come out: the TCP address that is both observed and mapped
    // keeps its first place and is not repeated, and the filter drops the loopback one.
    auto offered =
        offeredAddresses(addrs({"/ip4/198.51.100.1/tcp/4001", "/ip4/198.51.100.1/udp/4001/quic-v1"}),
                         addrs({"/ip4/203.0.113.7/tcp/4001", "/ip4/198.51.100.1/tcp/4001"}),
                         addrs({"/ip4/10.0.0.2/tcp/4001", "/ip4/127.0.0.1/tcp/4001"}), isPunchable);
    EXPECT_EQ(offered, addrs({"/ip4/198.51.100.1/tcp/4001", "/ip4/198.51.100.1/udp/4001/quic-v1",
                              "/ip4/203.0.113.7/tcp/4001", "/ip4/10.0.0.2/tcp/4001"}));
}

TEST(HolePunchAddresses, OffersAtMostTheLimit) {
    std::vector<multiaddr> many;
    // Hosts .1 to .40 are distinct, so removing duplicates cannot shorten the list and the limit
    // alone decides the size.
    for (int i = 1; i <= 40; ++i) many.push_back(addr("/ip4/198.51.100." + std::to_string(i) + "/tcp/1"));
    auto offered = offeredAddresses(many, {}, {}, isPunchable);
    ASSERT_EQ(offered.size(), maxOfferedAddresses);
    EXPECT_EQ(offered.front(), many.front());
}

TEST(HolePunchAddresses, TargetsAreThePeersOwnDialableAddresses) {
    auto peer = privateKey::generateEd25519().value().peerId();
    auto other = privateKey::generateEd25519().value().peerId();
    // The second entry names the peer itself and equals the first once its /p2p part is gone. The
    // third belongs to another peer and the fourth goes through a relay, so neither is a target.
    auto offered =
        addrs({"/ip4/198.51.100.1/tcp/4001", "/ip4/198.51.100.1/tcp/4001/p2p/" + peer.toString(),
               "/ip4/198.51.100.2/tcp/4001/p2p/" + other.toString(),
               "/ip4/198.51.100.3/tcp/1/p2p/" + other.toString() + "/p2p-circuit/p2p/" + peer.toString(),
               "/ip4/198.51.100.1/udp/4001/quic-v1", "/ip4/198.51.100.1/tcp/4001/ws"});
    auto onlyTcp = [](const multiaddr& a) {
        return a.components().size() == 2 && a.hasProtocol(multiaddrProtocol::tcp);
    };
    EXPECT_EQ(punchTargets(offered, peer, onlyTcp), addrs({"/ip4/198.51.100.1/tcp/4001"}));
    auto any = [](const multiaddr&) { return true; };
    EXPECT_EQ(punchTargets(offered, peer, any),
              addrs({"/ip4/198.51.100.1/tcp/4001", "/ip4/198.51.100.1/udp/4001/quic-v1",
                     "/ip4/198.51.100.1/tcp/4001/ws"}));
}

TEST(HolePunchAddresses, InferredFromAPortKeepingNat) {
    // The TCP and QUIC ports differ, so an inferred port can be traced to its listen address. The
    // loopback and IPv6 entries must yield nothing from an IPv4 observation.
    auto listen = addrs({"/ip4/10.0.0.2/tcp/4001", "/ip4/10.0.0.2/udp/4002/quic-v1",
                         "/ip4/127.0.0.1/tcp/4001", "/ip6/fd00::2/udp/4002/quic-v1"});
    // TCP seen at its own port: the NAT keeps ports, so QUIC is likely at 4002 on the same IP.
    EXPECT_EQ(inferredAddresses(addrs({"/ip4/198.51.100.1/tcp/4001"}), listen),
              addrs({"/ip4/198.51.100.1/udp/4002/quic-v1"}));
    // A NAT that changed the port says nothing about the others.
    EXPECT_TRUE(inferredAddresses(addrs({"/ip4/198.51.100.1/tcp/50123"}), listen).empty());
    // Both already observed: nothing to guess.
    EXPECT_TRUE(
        inferredAddresses(addrs({"/ip4/198.51.100.1/tcp/4001", "/ip4/198.51.100.1/udp/4002/quic-v1"}), listen)
            .empty());
}

}  // namespace
}  // namespace p2p::holepunch
