// What identify tells other peers about us: "moravine/" and the version the executable prints.

#include "src/peer/routes.hpp"
#include "src/util/version.hpp"
#include "tests/peer/peer_fixture.hpp"

#include <gtest/gtest.h>

namespace moravine {
namespace {

using namespace testing;

// "moravine X.Y.Z (commit ...)" -> "X.Y.Z".
std::string printedVersion() {
    auto r = runProcess({moravineBinary(), "--version"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // For "moravine 1.2.3 (commit ...)" the spaces are at 8 and 14, so substr(9, 5) gives "1.2.3".
    // With no space at all, start + 1 wraps to 0, the second search fails too, and the result is
    // empty.
    auto start = r.out.find(' ');
    auto end = r.out.find(' ', start + 1);
    EXPECT_NE(end, std::string::npos) << r.out;
    return start == std::string::npos || end == std::string::npos ? ""
                                                                  : r.out.substr(start + 1, end - start - 1);
}

TEST(AgentVersion, PeerHostsAnnounceTheVersionTheExecutablePrints) {
    const std::string expected = "moravine/" + printedVersion();
    EXPECT_EQ(agentVersion(), expected);
    tempFolder dir;
    auto a = makePeerHost(dir.path() / "a.key");
    auto b = makePeerHost(dir.path() / "b.key");
    ASSERT_TRUE(a && b);
    connectLoopback(*a, *b);
    // The agent version arrives through identify, not with the connection itself, so b waits for
    // it before the stored peer records are read.
    b->waitForIdentify(a->id(), safetyTimeout);
    auto seenByA = a->peers().get(b->id());
    auto seenByB = b->peers().get(a->id());
    ASSERT_TRUE(seenByA && seenByB);
    EXPECT_EQ(seenByA->agentVersion, expected);
    EXPECT_EQ(seenByB->agentVersion, expected);
    a->close();
    b->close();
}

TEST(AgentVersion, TheRelayAnnouncesTheVersionTheExecutablePrints) {
    tempFolder dir;
    // Port 0 lets the system choose free ports, so the real addresses have to be read from what
    // the relay prints.
    childProcess relay({moravineBinary(), "relay", "--tcp=0", "--udp=0", "--http=127.0.0.1:0"}, dir.path());
    std::optional<addrInfo> loopbackTcp;
    // Reading ends at the COORDINATOR= line, or when the relay's output ends, in which case
    // loopbackTcp may still be empty. Each RELAY_ADDR= line must parse, but only a loopback
    // address without QUIC is kept; if several qualify, the last one wins.
    while (auto line = relay.readLine()) {
        if (line->starts_with("COORDINATOR=")) break;
        if (!line->starts_with("RELAY_ADDR=")) continue;
        auto info = parsePeerAddress(line->substr(std::string_view("RELAY_ADDR=").size()));
        ASSERT_TRUE(info) << *line;
        const auto& a = info->addresses[0];
        if (a.isLoopback() && !a.hasProtocol(p2p::multiaddrProtocol::quicV1)) loopbackTcp = *info;
    }
    // If no address was found, the relay's error output tells why.
    ASSERT_TRUE(loopbackTcp) << relay.errText();

    auto peer = makePeerHost(dir.path() / "peer.key");
    ASSERT_TRUE(peer);
    auto ec = peer->connect(loopbackTcp->id, loopbackTcp->addresses, safetyTimeout);
    ASSERT_FALSE(ec) << ec.message();
    // The record is looked up by the id taken from the relay's printed address, the same id that
    // connect was given.
    auto seen = peer->peers().get(loopbackTcp->id);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->agentVersion, "moravine/" + printedVersion());
    peer->close();
}

}  // namespace
}  // namespace moravine
