// Our stack against js-libp2p over TCP, in both roles, with each security protocol.

#include "tests/support/interop_run.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <map>

namespace moravine::testing {
namespace {

// Runs our interop peer and a js one as separate processes over loopback TCP, with each as the
// dialler in turn. Both are given the test's parameter as --security, so each test runs once with
// noise and once with tls. The listener must have printed its ADDR line before the dialler starts;
// the dialler then runs these steps, and its output is parsed into results that
// expectAllStepsPassed checks.
const std::string steps = "ping,identify,echo,sink:67108864,source:67108864,concurrent:100";

// A step that was never reported fails too: operator[] yields an empty string for a missing key,
// which is not ok. PING is only looked up, as its value is left open.
void expectAllStepsPassed(const processResult& r) {
    auto found = interopResults(r.out);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(found["DONE"], "ok") << r.err;
    for (const char* step : {"ECHO", "SINK", "SOURCE", "CONCURRENT"}) EXPECT_EQ(found[step], "ok") << step;
    EXPECT_TRUE(found.count("PING")) << r.out;
}

class TcpInterop : public ::testing::TestWithParam<std::string> {};

TEST_P(TcpInterop, OurHostDialsJsLibp2p) {
    childProcess js(jsPeerCommand({"--security", GetParam()}));
    auto addr = js.waitForLinePrefix("ADDR=");
    ASSERT_TRUE(addr) << js.errText();

    auto ours = runProcess({INTEROP_PEER, "--security", GetParam(), "--dial", *addr, "--run", steps},
                           std::chrono::seconds(240));
    expectAllStepsPassed(ours);
    // What our identify told the js peer, and what we learned from it.
    auto identified = js.waitForLinePrefix("IDENTIFY=", std::chrono::seconds(5));
    ASSERT_TRUE(identified);
    EXPECT_NE(identified->find("agent=moravine-p2p"), std::string::npos) << *identified;
    EXPECT_NE(identified->find("/moravine-test/echo/1.0.0"), std::string::npos) << *identified;
    EXPECT_NE(identified->find("/ipfs/ping/1.0.0"), std::string::npos) << *identified;
    EXPECT_NE(identified->find("observed=/ip4/127.0.0.1/tcp/"), std::string::npos) << *identified;
    // Copied, not bound by reference: the result map is a temporary that is gone at the end of
    // this statement.
    auto ourView = interopResults(ours.out)["IDENTIFY"];
    EXPECT_NE(ourView.find("agent=js-libp2p/"), std::string::npos) << ourView;
    EXPECT_NE(ourView.find("/moravine-test/sink/1.0.0"), std::string::npos) << ourView;
    EXPECT_NE(ourView.find("observed=/ip4/127.0.0.1/tcp/"), std::string::npos) << ourView;
}

TEST_P(TcpInterop, JsLibp2pDialsOurHost) {
    childProcess ours({INTEROP_PEER, "--security", GetParam()});
    auto addr = ours.waitForLinePrefix("ADDR=");
    ASSERT_TRUE(addr) << ours.errText();

    auto js = runProcess(jsPeerCommand({"--security", GetParam(), "--dial", *addr, "--run", steps}),
                         std::chrono::seconds(240));
    expectAllStepsPassed(js);
    auto identified = interopResults(js.out)["IDENTIFY"];
    EXPECT_NE(identified.find("agent=moravine-p2p"), std::string::npos) << identified;
    EXPECT_NE(identified.find("version=ipfs/0.1.0"), std::string::npos) << identified;
    EXPECT_NE(identified.find("/moravine-test/source/1.0.0"), std::string::npos) << identified;
    EXPECT_NE(identified.find("listen=/ip4/127.0.0.1/tcp/"), std::string::npos) << identified;
}

// The parameter doubles as the test name suffix, so a new value may hold only letters, digits and
// underscores, and must be unique.
INSTANTIATE_TEST_SUITE_P(Security, TcpInterop, ::testing::Values("noise", "tls"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace moravine::testing
