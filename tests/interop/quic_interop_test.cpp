// Our stack against js-libp2p (@chainsafe/libp2p-quic) over QUIC v1, in both roles: identify
// as each side reads it, and 64 MiB streams each way.

#include "tests/support/interop_run.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

namespace moravine::testing {
namespace {

// Runs one peer of each stack as separate processes on loopback and checks that they understand
// each other over QUIC, with each side dialling in turn. The listening side stays up as a
// childProcess and prints its address; the dialling side is run to its end with this list of
// steps. The verdict comes from the text both print: step results from the dialler, and identify
// fields matched as substrings. Ports are picked at run time, so they are read from the output
// before an expected address with a port can be built.
const std::string steps = "ping,identify,echo,sink:67108864,source:67108864,concurrent:100";
// Port 0 lets the system pick a free UDP port, so the real one has to be taken from the ADDR
// value, as interopPort does below.
const std::string quicListen = "/ip4/127.0.0.1/udp/0/quic-v1";

std::vector<std::string> nodePeer(std::vector<std::string> args) {
    args.insert(args.begin(), {"--transport", "quic"});
    return jsPeerCommand(std::move(args));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(QuicInterop, OurHostDialsJsLibp2p) {
    childProcess js(nodePeer({}));
    auto jsAddr = js.waitForLinePrefix("ADDR=");
    ASSERT_TRUE(jsAddr) << js.errText();
    ASSERT_TRUE(contains(*jsAddr, "/quic-v1/p2p/")) << *jsAddr;

    auto ours = runProcess({INTEROP_PEER, "--listen", quicListen, "--dial", *jsAddr, "--run", steps},
                           std::chrono::seconds(120));
    expectStepsPassed(ours, {"ECHO", "SINK", "SOURCE", "CONCURRENT"});
    auto ourResults = interopResults(ours.out);
    // PING is checked only for being reported; its value is left open.
    EXPECT_TRUE(ourResults.count("PING")) << ours.out;
    auto ourPort = interopPort(ourResults["ADDR"]);
    // An empty port would turn the expected text into /udp//quic-v1 and make the address checks
    // below fail for a misleading reason.
    ASSERT_FALSE(ourPort.empty()) << ours.out;

    // What the js peer learned from our identify; "observed" is its own address as we saw it.
    auto identified = js.waitForLinePrefix("IDENTIFY=", std::chrono::seconds(5));
    ASSERT_TRUE(identified) << js.errText();
    EXPECT_TRUE(contains(*identified, "agent=moravine-p2p")) << *identified;
    EXPECT_TRUE(contains(*identified, "version=ipfs/0.1.0")) << *identified;
    EXPECT_TRUE(contains(*identified, "/moravine-test/echo/1.0.0")) << *identified;
    EXPECT_TRUE(contains(*identified, "/ipfs/ping/1.0.0")) << *identified;
    EXPECT_TRUE(contains(*identified, "listen=/ip4/127.0.0.1/udp/" + ourPort + "/quic-v1")) << *identified;
    EXPECT_TRUE(contains(*identified, "observed=/ip4/127.0.0.1/udp/" + interopPort(*jsAddr) + "/quic-v1"))
        << *identified;

    // What we learned from the js peer's identify. We dial from our listening socket, so the
    // address it observed carries our listen port.
    const auto& ourView = ourResults["IDENTIFY"];
    EXPECT_TRUE(contains(ourView, "agent=js-libp2p/")) << ourView;
    EXPECT_TRUE(contains(ourView, "/moravine-test/sink/1.0.0")) << ourView;
    EXPECT_TRUE(contains(ourView, "/ipfs/id/1.0.0")) << ourView;
    EXPECT_TRUE(contains(ourView, "observed=/ip4/127.0.0.1/udp/" + ourPort + "/quic-v1")) << ourView;
}

TEST(QuicInterop, JsLibp2pDialsOurHost) {
    childProcess ours({INTEROP_PEER, "--listen", quicListen});
    auto ourAddr = ours.waitForLinePrefix("ADDR=");
    ASSERT_TRUE(ourAddr) << ours.errText();
    auto ourPort = interopPort(*ourAddr);

    auto js = runProcess(nodePeer({"--dial", *ourAddr, "--run", steps}), std::chrono::seconds(120));
    expectStepsPassed(js, {"ECHO", "SINK", "SOURCE", "CONCURRENT"});
    auto jsResults = interopResults(js.out);
    EXPECT_TRUE(jsResults.count("PING")) << js.out;
    const auto& identified = jsResults["IDENTIFY"];
    EXPECT_TRUE(contains(identified, "agent=moravine-p2p")) << identified;
    EXPECT_TRUE(contains(identified, "version=ipfs/0.1.0")) << identified;
    EXPECT_TRUE(contains(identified, "/moravine-test/source/1.0.0")) << identified;
    EXPECT_TRUE(contains(identified, "/ipfs/id/push/1.0.0")) << identified;
    EXPECT_TRUE(contains(identified, "listen=/ip4/127.0.0.1/udp/" + ourPort + "/quic-v1")) << identified;
    // Only the start is checked: the js dialler's own port is not known to this test.
    EXPECT_TRUE(contains(identified, "observed=/ip4/127.0.0.1/udp/")) << identified;
}

}  // namespace
}  // namespace moravine::testing
