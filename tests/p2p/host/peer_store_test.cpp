/*
 * Drives peerStore with freshly generated peer ids and checks what it keeps: the order and merging
 * of addresses, the limits on what is stored for a peer, the match between key and peer id, and
 * which peer is dropped at capacity. Tests build their own store, so no state passes between them.
 */
#include "p2p/host/peer_store.hpp"

#include "p2p/crypto/private_key.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

multiaddr addr(const std::string& text) {
    return multiaddr::fromString(text).value();
}
multiaddr tcp(int port) {
    return addr("/ip4/10.0.0.1/tcp/" + std::to_string(port));
}
peerId newPeer() {
    return privateKey::generateEd25519().value().peerId();
}

TEST(PeerStore, AddedAddressesGoInFrontWithoutDuplicates) {
    peerStore store;
    auto peer = newPeer();
    store.addAddresses(peer, {tcp(1), tcp(2)});
    store.addAddresses(peer, {tcp(3), tcp(1), tcp(3)});
    // The second batch goes first in its own order, its repeated 3 counted once; 1 moves up from
    // the old list and 2 stays behind them.
    EXPECT_EQ(store.addresses(peer), (std::vector<multiaddr>{tcp(3), tcp(1), tcp(2)}));
    store.setAddresses(peer, {tcp(9)});
    EXPECT_EQ(store.addresses(peer), std::vector<multiaddr>{tcp(9)});
    EXPECT_TRUE(store.addresses(newPeer()).empty());
}

TEST(PeerStore, BoundsAddressesProtocolsAndTexts) {
    peerStore store;
    auto peer = newPeer();
    std::vector<multiaddr> many;
    for (int i = 0; i < static_cast<int>(peerStore::maxAddressesPerPeer) + 10; ++i)
        many.push_back(tcp(1000 + i));
    store.addAddresses(peer, many);
    auto kept = store.addresses(peer);
    ASSERT_EQ(kept.size(), peerStore::maxAddressesPerPeer);
    EXPECT_EQ(kept.front(), tcp(1000));

    // The empty, the overlong and the repeated entry are dropped without using up the limit: "/a"
    // takes one place and the /p/ names compete for the others.
    std::vector<std::string> protocols{"", std::string(peerStore::maxTextLength + 1, 'p'), "/a", "/a"};
    for (size_t i = 0; i < peerStore::maxProtocolsPerPeer + 5; ++i)
        protocols.push_back("/p/" + std::to_string(i));
    store.setProtocols(peer, protocols);
    auto stored = store.protocols(peer);
    ASSERT_EQ(stored.size(), peerStore::maxProtocolsPerPeer);
    EXPECT_EQ(stored.front(), "/a");
    EXPECT_TRUE(store.supports(peer, "/p/0"));
    EXPECT_FALSE(store.supports(peer, ""));

    // An overlong agent version is cut to the limit, unlike an overlong protocol name, which is
    // dropped.
    store.setAgentVersion(peer, std::string(peerStore::maxTextLength * 2, 'v'));
    EXPECT_EQ(store.get(peer)->agentVersion->size(), peerStore::maxTextLength);
}

TEST(PeerStore, KeepsOnlyTheKeyThatBelongsToThePeer) {
    peerStore store;
    auto key = privateKey::generateEd25519().value();
    auto other = privateKey::generateEd25519().value();
    EXPECT_FALSE(store.setPublicKey(key.peerId(), other.publicKey()));
    // A refused key must not leave an entry for the peer behind.
    EXPECT_FALSE(store.get(key.peerId()).has_value());
    EXPECT_TRUE(store.setPublicKey(key.peerId(), key.publicKey()));
    EXPECT_EQ(store.get(key.peerId())->key, key.publicKey());
}

TEST(PeerStore, ForgetsTheStalestPeerWhenFull) {
    peerStore store;
    std::vector<peerId> peers;
    for (size_t i = 0; i < peerStore::maxPeers; ++i) {
        peers.push_back(newPeer());
        store.setAgentVersion(peers.back(), "a");
    }
    store.setAgentVersion(peers[0], "refreshed");  // now the most recent
    auto late = newPeer();
    store.setAgentVersion(late, "late");
    EXPECT_EQ(store.peers().size(), peerStore::maxPeers);
    EXPECT_TRUE(store.get(peers[0]).has_value());
    // Refreshing peers[0] made peers[1] the stalest, so the late arrival pushes that one out.
    EXPECT_FALSE(store.get(peers[1]).has_value());
    EXPECT_TRUE(store.get(late).has_value());
}

}  // namespace
}  // namespace p2p
