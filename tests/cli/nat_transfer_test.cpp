// A whole transfer between two machines behind NATs: network namespaces with masquerading
// routers (tests/netns/topology.sh), `moravine relay` on the public segment, `moravine send`
// behind one router and `moravine receive` behind the other. The receiver cannot reach the
// sender's private addresses, goes through the relay, and hole punching through the cone
// NATs gives it a direct connection before the stream opens; behind a symmetric NAT the
// punch fails and the whole file crosses the relay. Needs root; skips otherwise.

#include "tests/netns/netns.hpp"
#include "tests/support/transfer_fixture.hpp"
#include "tests/support/wire_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moravine::testing {
namespace {

namespace netns = p2p::testing::netns;

std::vector<std::string> inNamespace(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
}

struct natCase {
    const char* name;
    netns::natKind sender, receiver;
    const char* route;
};

void PrintTo(const natCase& c, std::ostream* out) {
    *out << c.name;
}

class NatTransfer : public ::testing::TestWithParam<natCase> {};

TEST_P(NatTransfer, ReceiveFromBehindAnotherNat) {
    const natCase& c = GetParam();
    std::string why;
    if (!netns::available(why)) GTEST_SKIP() << why;
    netns::topology topo(c.sender, c.receiver);
    ASSERT_TRUE(topo.ok()) << topo.error();
    scratchDir dir;

    // A fresh namespace has every port free.
    const std::string http = std::string(netns::topology::relayAddress) + ":8088";
    childProcess relay(inNamespace(topo.ns("relay"), {moravineBinary(), "relay", "--tcp", "0", "--udp", "0",
                                                      "--http", http, "--key", dir / "relay.key"}),
                       dir.path().string());
    std::string relayAddress;
    const std::string publicPrefix =
        std::string("RELAY_ADDR=/ip4/") + netns::topology::relayAddress + "/tcp/";
    for (;;) {
        auto line = relay.readLine(processStartLimit);
        ASSERT_TRUE(line) << relay.errText();
        if (line->rfind(publicPrefix, 0) == 0) relayAddress = line->substr(11);
        if (line->rfind("COORDINATOR=", 0) == 0) break;
    }
    ASSERT_FALSE(relayAddress.empty());
    const std::string coordinator = "http://" + http;

    const std::string content = randomBytes((8 << 20) + 17, 5);
    writeFile(dir / "behind-nat.bin", content);
    childProcess sender(
        inNamespace(topo.ns("a"), {moravineBinary(), "send", "--file", dir / "behind-nat.bin", "--relay",
                                   relayAddress, "--coordinator", coordinator, "--key", dir / "sender.key"}),
        dir.path().string());
    auto code = sender.waitForLinePrefix("CODE=", processStartLimit);
    ASSERT_TRUE(code) << sender.errText();

    processResult r =
        runProcess(inNamespace(topo.ns("b"), {moravineBinary(), "receive", "--code", *code, "--relay",
                                              relayAddress, "--coordinator", coordinator, "--key",
                                              dir / "receiver.key", "--out", dir / "received"}),
                   transferLimit, dir.path().string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "ROUTE=" + std::string(c.route) + "\n") << r.out;
    EXPECT_NE(r.out.find("SHA256=" + sha256Hex(content) + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(readFile(dir.path() / "received" / "behind-nat.bin") == content);
}

INSTANTIATE_TEST_SUITE_P(
    Nat, NatTransfer,
    ::testing::Values(natCase{"ConeNatsEndDirect", netns::natKind::cone, netns::natKind::cone, "Direct"},
                      natCase{"ASymmetricNatStaysOnTheRelay", netns::natKind::symmetric, netns::natKind::cone,
                              "Relay"}),
    [](const ::testing::TestParamInfo<natCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace moravine::testing
