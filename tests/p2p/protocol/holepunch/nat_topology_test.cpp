// Hole punching through real NATs: network namespaces with nftables masquerading routers
// (tests/netns/topology.sh), a relay on the public segment, and hosts a and b each behind
// its own router. Needs root; skips otherwise.

#include "p2p/protocol/holepunch/service.hpp"
#include "tests/netns/netns.hpp"
#include "tests/p2p/protocol/holepunch/punch_fixture.hpp"

#include <gtest/gtest.h>

namespace p2p::holepunch {
namespace {

using namespace p2p::testing;
using netns::natKind;

enum class via { tcp, quic };

struct caseT {
    const char* name;
    via transport;  // how a and b reach the relay, and so which of their addresses it observes
    natKind natA, natB;
    bool direct;  // whether a direct connection should result
    // The direct connection's transport, only where the other cannot punch at all. Peers
    // offer both (the one the relay observed, and the other inferred from it), punched at
    // once: where both can get through, which comes first is down to scheduling.
    std::optional<via> directOver = std::nullopt;
    bool tcpOnly = false;  // a and b listen on TCP only, so nothing but TCP can punch
};

class NatTopology : public ::testing::TestWithParam<caseT> {};

TEST_P(NatTopology, HolePunchThroughTheRelay) {
    const auto& c = GetParam();
    std::string why;
    if (!netns::available(why)) GTEST_SKIP() << why;
    netns::topology topo(c.natA, c.natB);
    ASSERT_TRUE(topo.ok()) << topo.error();

    punchHostOptions relayOptions;
    relayOptions.listen = {std::string("/ip4/") + netns::topology::relayAddress + "/tcp/0",
                           std::string("/ip4/") + netns::topology::relayAddress + "/udp/0/quic-v1"};
    relayOptions.holePunching = false;
    relayOptions.relayService = true;
    auto relay = netns::runIn(topo.ns("relay"), [&] { return makePunchHost(relayOptions); });

    punchHostOptions peerOptions;
    peerOptions.listen = {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1"};
    if (c.tcpOnly) peerOptions.listen.pop_back();
    // Failing rounds end sooner; a punch that works takes a round trip or two.
    peerOptions.service.punchTimeout = 2s;
    auto a = netns::runIn(topo.ns("a"), [&] { return makePunchHost(peerOptions); });
    auto b = netns::runIn(topo.ns("b"), [&] { return makePunchHost(peerOptions); });

    // Both meet the relay first, from their listening ports: identify tells each its public
    // address and port as the relay saw them.
    auto relayAt =
        relayAddress(relay, netns::topology::relayAddress, c.transport == via::quic ? "quic-v1" : "tcp");
    ASSERT_FALSE(a.h->connect(relay.id(), {relayAt}, punchSafetyTimeout));
    ASSERT_FALSE(b.h->connect(relay.id(), {relayAt}, punchSafetyTimeout));
    auto observedA = a.h->observedAddresses();
    ASSERT_FALSE(observedA.empty());
    EXPECT_EQ(observedA.front().ipAddress()->to_string(), netns::topology::routerAAddress);

    // b takes a slot on the relay and a reaches b through it.
    ASSERT_TRUE(connectThroughRelay(a, b, relay, relayAt));
    auto bOut = b.outcomes->first();
    ASSERT_TRUE(bOut);
    // a answers each round b starts; a round may fail before a later one works.
    auto aOut = a.outcomes->first();
    ASSERT_TRUE(aOut);
    EXPECT_EQ(aOut->side, role::client);

    if (c.direct) {
        EXPECT_FALSE(bOut->ec) << bOut->ec.message();
        ASSERT_TRUE(a.waitForDirectConnection(b.id()));
        std::optional<connectionInfo> direct;
        for (const auto& conn : a.h->connectionsToPeer(b.id()))
            if (!conn.isRelayed()) direct = conn;
        ASSERT_TRUE(direct);
        // The connection goes to b's router.
        EXPECT_EQ(direct->remoteAddress.ipAddress()->to_string(), netns::topology::routerBAddress);
        if (c.directOver) {
            EXPECT_EQ(direct->remoteAddress.hasProtocol(multiaddrProtocol::quicV1),
                      *c.directOver == via::quic)
                << direct->remoteAddress.toString();
        }
        EXPECT_TRUE(b.hasDirectConnection(a.id()));
        // New streams take it.
        auto stream = a.h->newStream(b.id(), {"/ipfs/ping/1.0.0"});
        ASSERT_TRUE(stream) << stream.error().message();
        EXPECT_FALSE(stream->remoteAddress().isRelayed());
        stream->close();
    } else {
        EXPECT_EQ(bOut->ec, errc::attemptsFailed) << bOut->ec.message();
        EXPECT_EQ(bOut->attempts, 3);
        EXPECT_FALSE(a.hasDirectConnection(b.id()));
        EXPECT_FALSE(b.hasDirectConnection(a.id()));
    }
    // Either way the relayed connection still carries data.
    EXPECT_EQ(a.relayedConnections(b.id()), 1u);
    auto rtt = b.h->ping(a.id());
    EXPECT_TRUE(rtt) << rtt.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Nat, NatTopology,
    ::testing::Values(
        caseT{"TcpBehindConeNats", via::tcp, natKind::cone, natKind::cone, true},
        caseT{"QuicBehindConeNats", via::quic, natKind::cone, natKind::cone, true},
        caseT{"TcpWithOneSymmetricNat", via::tcp, natKind::symmetric, natKind::cone, false},
        caseT{"QuicWithOneSymmetricNat", via::quic, natKind::cone, natKind::symmetric, false},
        // Routers that answer early punch packets (TCP reset, ICMP unreachable) rather than drop them.
        // UDP mappings outlive the ICMP answers, so QUIC punches. TCP mostly fails (the first SYN's
        // reset deletes its own router's mapping before the other SYN arrives), but SYNs that cross
        // on the wire, as they do on a busy machine, get through: either may win.
        caseT{"TcpBehindAnsweringConeNats", via::tcp, natKind::coneAnswering, natKind::coneAnswering, true},
        caseT{"QuicBehindAnsweringConeNats", via::quic, natKind::coneAnswering, natKind::coneAnswering, true},
        // Routers that refuse every inbound SYN: TCP can never punch, so peers that met the relay
        // over TCP get through over the QUIC address they infer from what the relay saw.
        caseT{"TcpMeetsTheRelayBehindSynRefusingNats", via::tcp, natKind::coneRefusingSyns,
              natKind::coneRefusingSyns, true, via::quic},
        // One answering router: the side whose SYN it refused dials again, and that SYN finds the
        // other side's mapping.
        caseT{"TcpOnlyBehindOneAnsweringNat", via::tcp, natKind::coneAnswering, natKind::cone, true, via::tcp,
              true}),
    [](const ::testing::TestParamInfo<caseT>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2p::holepunch
