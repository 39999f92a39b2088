/*
 * Covers the table that collects which of our addresses remote peers report seeing. Tests feed it
 * observer and address pairs through record and read the ranking back through entries, or through
 * addresses where only emptiness matters. More distinct observers rank higher, and a later
 * sighting breaks ties.
 */
#include "p2p/protocol/identify/observed_addresses.hpp"

#include "p2p/crypto/private_key.hpp"

#include <gtest/gtest.h>

namespace p2p::identify {
namespace {

multiaddr addr(const std::string& text) {
    return multiaddr::fromString(text).value();
}
multiaddr publicTcp(int port) {
    return addr("/ip4/203.0.113.5/tcp/" + std::to_string(port));
}
peerId newPeer() {
    return privateKey::generateEd25519().value().peerId();
}

TEST(ObservedAddresses, RanksByDistinctObserversThenRecency) {
    observedAddresses table;
    auto p1 = newPeer(), p2 = newPeer(), p3 = newPeer();
    table.record(p1, publicTcp(1));
    table.record(p1, publicTcp(1));  // the same observer again counts once
    table.record(p2, publicTcp(2));
    table.record(p3, publicTcp(2));
    // p3 now vouches for two addresses, which is allowed: port 2 has p2 and p3, ports 1 and 3 have
    // one observer each.
    table.record(p3, publicTcp(3));
    auto entries = table.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].address, publicTcp(2));
    EXPECT_EQ(entries[0].observers, 2u);
    EXPECT_EQ(entries[1].address, publicTcp(3)) << "seen after 1, with as many observers";
    EXPECT_EQ(entries[2].address, publicTcp(1));
    EXPECT_EQ(entries[2].observers, 1u);
}

TEST(ObservedAddresses, IgnoresRelayedAndEmptyAddresses) {
    observedAddresses table;
    auto relay = newPeer();
    table.record(relay, addr("/ip4/203.0.113.5/tcp/4001/p2p/" + relay.toString() + "/p2p-circuit"));
    table.record(relay, multiaddr());
    EXPECT_TRUE(table.addresses().empty());
}

TEST(ObservedAddresses, BoundedInAddressesAndObservers) {
    observedAddresses table;
    auto popular = publicTcp(9);
    // Four observers more than the cap; the count checked below must stop at maxObservers.
    for (size_t i = 0; i < observedAddresses::maxObservers + 4; ++i) table.record(newPeer(), popular);
    auto peer = newPeer();
    // A single peer reports twice as many addresses as fit, so each has one observer. Older ones
    // have to give way to newer ones, while the popular address, recorded before them all, keeps
    // its place through its observer count.
    for (int port = 100; port < 100 + static_cast<int>(observedAddresses::maxAddresses) * 2; ++port)
        table.record(peer, publicTcp(port));
    auto entries = table.entries();
    ASSERT_EQ(entries.size(), observedAddresses::maxAddresses);
    EXPECT_EQ(entries[0].address, popular) << "the well-observed address survives the flood";
    EXPECT_EQ(entries[0].observers, observedAddresses::maxObservers);
    // The loop's last port is the most recent sighting, so it leads the addresses with one
    // observer.
    EXPECT_EQ(entries[1].address, publicTcp(100 + static_cast<int>(observedAddresses::maxAddresses) * 2 - 1));
}

}  // namespace
}  // namespace p2p::identify
