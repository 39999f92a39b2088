/*
 * Checks how a mapping table turns listen addresses into port mappings and works out when each
 * needs attention again. The tests play the gateway: they report its answers through granted,
 * failed and setExternalAddress, naming a mapping by its index, then read back due, nextDue and
 * externalAddresses. Times are passed in as arguments, so renewals minutes ahead are checked
 * without waiting. An external address appears only while a mapping is granted and the gateway's
 * own address is known.
 */
#include "p2p/nat/mapping_table.hpp"

#include "p2p/crypto/private_key.hpp"

#include <gtest/gtest.h>

namespace p2p::nat {
namespace {

using namespace std::chrono_literals;
using clock = mappingTable::clock;

multiaddr addr(std::string_view text) {
    return multiaddr::fromString(text).value();
}

std::vector<multiaddr> addrs(std::initializer_list<std::string_view> texts) {
    std::vector<multiaddr> out;
    for (auto t : texts) out.push_back(addr(t));
    return out;
}

TEST(MappingTable, PicksTheMappableListenAddresses) {
    struct caseT {
        std::string address;
        bool mappable;
        protocol proto;
        uint16_t port;
    };
    // The relay row needs a peer id that parses, so a fresh one is generated. Its leading ip4/tcp
    // part looks mappable, which leaves the circuit suffix to rule it out.
    auto relayPeer = privateKey::generateEd25519().value().peerId().toString();
    const caseT cases[] = {
        {"/ip4/0.0.0.0/tcp/4001", true, protocol::tcp, 4001},
        {"/ip4/192.168.1.20/tcp/4001", true, protocol::tcp, 4001},
        {"/ip4/0.0.0.0/udp/4002/quic-v1", true, protocol::udp, 4002},
        {"/ip4/127.0.0.1/tcp/4001", false, {}, 0},
        {"/ip4/0.0.0.0/tcp/4001/ws", false, {}, 0},
        {"/ip4/0.0.0.0/tcp/0", false, {}, 0},
        {"/ip6/::/tcp/4001", false, {}, 0},
        {"/dns4/example.com/tcp/4001", false, {}, 0},
        {"/ip4/198.51.100.1/tcp/1/p2p/" + relayPeer + "/p2p-circuit", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto m = mappableAddress(addr(c.address));
        ASSERT_EQ(m.has_value(), c.mappable);
        // Rows expected to be unmappable stop here, so their placeholder protocol and port are
        // never compared.
        if (!m) continue;
        EXPECT_EQ(m->first, c.proto);
        EXPECT_EQ(m->second, c.port);
    }
}

TEST(MappingTable, OneMappingPerProtocolAndPortAllDueAtOnce) {
    auto t0 = clock::now();
    mappingTable table(
        addrs({"/ip4/10.0.0.2/tcp/4001", "/ip4/192.168.1.2/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1",
               "/ip4/127.0.0.1/tcp/4001", "/ip4/10.0.0.2/tcp/4001"}),
        t0);
    ASSERT_EQ(table.mappings().size(), 2u);
    EXPECT_EQ(table.mappings()[0].proto, protocol::tcp);
    EXPECT_EQ(table.mappings()[0].listenAddresses.size(), 2u);
    EXPECT_EQ(table.mappings()[1].proto, protocol::udp);
    EXPECT_EQ(table.due(t0), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(table.nextDue(), t0);
    EXPECT_TRUE(table.externalAddresses().empty());
}

TEST(MappingTable, GrantedMappingsMakeExternalAddresses) {
    auto t0 = clock::now();
    mappingTable table(addrs({"/ip4/0.0.0.0/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1"}), t0);
    table.granted(0, {4001, 3600s}, t0);
    // The granted port differs from the listen port, so the check below shows that 51000 is
    // announced and not 4001.
    table.granted(1, {51000, 3600s}, t0);
    // No external address yet: nothing to announce.
    EXPECT_TRUE(table.externalAddresses().empty());
    table.setExternalAddress(asio::ip::make_address_v4("203.0.113.5"));
    EXPECT_EQ(table.externalAddresses(),
              addrs({"/ip4/203.0.113.5/tcp/4001", "/ip4/203.0.113.5/udp/51000/quic-v1"}));
    // A gateway whose WAN is down reports 0.0.0.0: the mappings are of no use then.
    table.setExternalAddress(asio::ip::make_address_v4("0.0.0.0"));
    EXPECT_FALSE(table.externalAddress());
    EXPECT_TRUE(table.externalAddresses().empty());
}

TEST(MappingTable, RenewsHalfwayRetriesFailuresAndRechecksPermanentMappings) {
    auto t0 = clock::now();
    mappingTable table(
        addrs({"/ip4/0.0.0.0/tcp/1", "/ip4/0.0.0.0/tcp/2", "/ip4/0.0.0.0/tcp/3", "/ip4/0.0.0.0/tcp/4"}), t0);
    table.setExternalAddress(asio::ip::make_address_v4("203.0.113.5"));
    table.granted(0, {1, 600s}, t0);
    table.granted(1, {2, 0s}, t0);  // until removed
    table.failed(2, t0);
    table.granted(3, {4, 1s}, t0);  // tiny lifetimes still leave a second between renewals
    // Half of 600s is 300s. Half of the 1s lifetime would be 0.5s, so mapping 3 gets the one
    // second minimum instead.
    EXPECT_EQ(table.mappings()[0].due, t0 + 300s);
    EXPECT_EQ(table.mappings()[1].due, t0 + mappingTable::permanentRecheck);
    EXPECT_EQ(table.mappings()[2].due, t0 + mappingTable::retryInterval);
    EXPECT_EQ(table.mappings()[3].due, t0 + 1s);
    EXPECT_EQ(table.nextDue(), t0 + 1s);
    EXPECT_TRUE(table.due(t0).empty());
    // A mapping is due at its exact time, so 0 is included at 300s. Mapping 1 is absent because
    // the permanent recheck comes later than that.
    EXPECT_EQ(table.due(t0 + 300s), (std::vector<size_t>{0, 2, 3}));
    EXPECT_EQ(table.externalAddresses(),
              addrs({"/ip4/203.0.113.5/tcp/1", "/ip4/203.0.113.5/tcp/2", "/ip4/203.0.113.5/tcp/4"}));

    // A renewal refused: the address goes until a later try succeeds.
    table.failed(0, t0 + 300s);
    EXPECT_EQ(table.externalAddresses(), addrs({"/ip4/203.0.113.5/tcp/2", "/ip4/203.0.113.5/tcp/4"}));
    table.granted(0, {1, 600s}, t0 + 600s);
    // Addresses follow the table's order and not the order of grants, so the regained mapping is
    // first again.
    EXPECT_EQ(table.externalAddresses().front(), addr("/ip4/203.0.113.5/tcp/1"));
}

TEST(MappingTable, NothingToMapMakesAnEmptyTable) {
    mappingTable table(addrs({"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/udp/4001/quic-v1"}));
    EXPECT_TRUE(table.mappings().empty());
    // With no mappings there is no next time, and nextDue is empty instead of a time that would
    // wake a caller for nothing.
    EXPECT_FALSE(table.nextDue());
    EXPECT_TRUE(table.due(clock::now()).empty());
}

}  // namespace
}  // namespace p2p::nat
