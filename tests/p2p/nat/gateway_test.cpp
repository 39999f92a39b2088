// Port mapping against a real gateway: miniupnpd on router a of the NAT topology, once as a
// UPnP internet gateway device and once as a NAT-PMP router (tests/netns/miniupnpd.hpp).

#include "p2p/blocking/host_builder.hpp"
#include "tests/netns/miniupnpd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace p2p::nat {
namespace {

using namespace std::chrono_literals;
namespace netns = testing::netns;
constexpr auto safetyTimeout = 20s;

// A host as the application builds its peers': TCP and QUIC on every interface, with or
// without port mapping.
std::shared_ptr<host> makeHost(bool portMapping) {
    hostOptions options(privateKey::generateEd25519().value());
    options.listenAddresses = {multiaddr::fromString("/ip4/0.0.0.0/tcp/0").value(),
                               multiaddr::fromString("/ip4/0.0.0.0/udp/0/quic-v1").value()};
    options.enablePortMapping = portMapping;
    // A UPnP search waits out its whole window (one second is the shortest SSDP allows);
    // the gateway on the next link answers well within it.
    options.portMapping.discoveryTimeout = 1000ms;
    auto h = newHost(std::move(options));
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h ? *h : nullptr;
}

bool contains(const std::vector<multiaddr>& list, const multiaddr& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
}

struct caseT {
    const char* name;
    netns::gatewayProtocol proto;
};

class RealGateway : public ::testing::TestWithParam<caseT> {};

TEST_P(RealGateway, MapsTheListenPortsIsDialledDirectlyThereAndUnmapsAtClose) {
    std::string why;
    if (!netns::available(why)) GTEST_SKIP() << why;
    netns::topology topo(netns::natKind::cone, netns::natKind::cone);
    ASSERT_TRUE(topo.ok()) << topo.error();
    netns::miniupnpd gateway(topo, GetParam().proto);
    ASSERT_TRUE(gateway.ok()) << gateway.error();

    auto inside = netns::runIn(topo.ns("a"), [] { return makeHost(true); });
    ASSERT_TRUE(inside);
    // Each LAN listen address should reappear on the router's public address, same port
    // (nobody else holds it), and the gateway should forward that port to us.
    const std::string lanPrefix = std::string("/ip4/") + netns::topology::hostAAddress + "/";
    const std::string publicPrefix = std::string("/ip4/") + netns::miniupnpd::externalAddress + "/";
    std::vector<multiaddr> mapped;
    std::set<std::string> forwards;
    for (const auto& a : inside->listenAddresses()) {
        const std::string text = a.toString();
        if (!text.starts_with(lanPrefix)) continue;
        mapped.push_back(multiaddr::fromString(publicPrefix + text.substr(lanPrefix.size())).value());
        const bool tcp = a.hasProtocol(multiaddrProtocol::tcp);
        const std::string port =
            std::to_string(a.port(tcp ? multiaddrProtocol::tcp : multiaddrProtocol::udp).value());
        forwards.insert((tcp ? "tcp " : "udp ") + port + " " + netns::topology::hostAAddress + ":" + port);
    }
    ASSERT_EQ(mapped.size(), 2u);  // TCP and QUIC

    // The mapper runs in the background; its addresses join the host's once granted.
    auto allMapped = [&] {
        auto own = inside->listenAddresses();
        return std::all_of(mapped.begin(), mapped.end(),
                           [&](const multiaddr& m) { return contains(own, m); });
    };
    const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
    while (!allMapped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(allMapped()) << gateway.error();
    EXPECT_EQ(gateway.forwardedPorts(), forwards);

    // A peer on the internet side dials nothing but a mapped address; there is no relay.
    auto outside = netns::runIn(topo.ns("relay"), [] { return makeHost(false); });
    ASSERT_TRUE(outside);
    for (const auto& address : mapped) {
        SCOPED_TRACE(address.toString());
        auto ec = outside->connect(inside->id(), {address}, safetyTimeout);
        ASSERT_FALSE(ec) << ec.message();
        auto conns = outside->connectionsToPeer(inside->id());
        ASSERT_EQ(conns.size(), 1u);
        EXPECT_EQ(conns[0].remoteAddress, address);
        EXPECT_FALSE(conns[0].isRelayed());
        // Identify told the peer every mapped address, not only the one it dialled.
        auto known = outside->peers().addresses(inside->id());
        for (const auto& m : mapped) EXPECT_TRUE(contains(known, m)) << m.toString();
        // The router forwarded without rewriting the source: the inside host sees the peer.
        auto back = inside->connectionsToPeer(outside->id());
        ASSERT_FALSE(back.empty());
        for (const auto& c : back)
            EXPECT_EQ(c.remoteAddress.ipAddress()->to_string(), netns::miniupnpd::outsideAddress);
        ASSERT_TRUE(outside->closeConnection(conns[0].id));
    }

    // Closing removes the mappings from the gateway before it returns.
    inside->close();
    EXPECT_EQ(gateway.forwardedPorts(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Miniupnpd, RealGateway,
                         ::testing::Values(caseT{"Upnp", netns::gatewayProtocol::upnp},
                                           caseT{"NatPmp", netns::gatewayProtocol::natpmp}),
                         [](const ::testing::TestParamInfo<caseT>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace p2p::nat
