// A whole transfer across lossy, slow links: the NAT topology of tests/netns with both
// routers dropping packets at random and delaying them, `moravine relay` on the public
// segment, `moravine send` behind one router and `moravine receive` behind the other. Every
// connection (to the coordinator, to the relay, the punched one) loses packets on the way;
// the file must still arrive whole and verified. Needs root; skips otherwise.

#include "tests/netns/link_conditions.hpp"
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

TEST(LossyLinks, TransferArrivesVerified) {
    std::string why;
    if (!netns::available(why)) GTEST_SKIP() << why;
    // The sender's NAT is symmetric, so the bytes stay on the relay and cross both lossy
    // links and the relay's splice.
    netns::topology topo(netns::natKind::symmetric, netns::natKind::cone);
    ASSERT_TRUE(topo.ok()) << topo.error();
    ASSERT_EQ(netns::shape(topo, "ra", {50, 3, 5}), "");
    ASSERT_EQ(netns::shape(topo, "rb", {0, 2, 5}), "");
    scratchDir dir;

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

    const std::string content = randomBytes((4 << 20) + 321, 29);
    writeFile(dir / "lossy.bin", content);
    childProcess sender(
        inNamespace(topo.ns("a"), {moravineBinary(), "send", "--file", dir / "lossy.bin", "--relay",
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
    EXPECT_NE(r.out.find("SHA256=" + sha256Hex(content) + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(readFile(dir.path() / "received" / "lossy.bin") == content);
}

}  // namespace
}  // namespace moravine::testing
