// Our host dials js-libp2p nodes listening on WebSocket (@libp2p/websockets): plain /ws, and
// /tls/ws with a certificate made here that our side trusts through OpenSSL's SSL_CERT_FILE
// (the system trust store setting), or does not trust at all.

#include "tests/support/interop_run.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_certificate.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace moravine::testing {
namespace {

const std::string steps = "ping,identify,echo,sink:16777216,source:16777216,concurrent:50";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string writeFile(const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// A js node serving WebSocket over TLS with a fresh certificate for 127.0.0.1 and localhost.
struct wssNode {
    std::string certPath;
    std::unique_ptr<childProcess> js;
    std::string address;

    wssNode() {
        auto cert = selfSignedCertificate("DNS:localhost,IP:127.0.0.1");
        auto dir = makeTempDir();
        certPath = writeFile(dir, "cert.pem", cert.certPem);
        auto keyPath = writeFile(dir, "key.pem", cert.keyPem);
        js = std::make_unique<childProcess>(
            jsPeerCommand({"--transport", "wss", "--cert", certPath, "--key", keyPath}));
        address = js->waitForLinePrefix("ADDR=").value_or("");
    }
};

// The address with its /ip4/127.0.0.1 host and /tls/ws ending replaced.
std::string rewrite(std::string address, const std::string& host, const std::string& secure) {
    address.replace(0, std::string("/ip4/127.0.0.1").size(), host);
    address.replace(address.find("/tls/ws"), 7, secure);
    return address;
}

TEST(WebsocketInterop, OurHostDialsJsLibp2pOverWs) {
    childProcess js(jsPeerCommand({"--transport", "ws"}));
    auto jsAddr = js.waitForLinePrefix("ADDR=");
    ASSERT_TRUE(jsAddr) << js.errText();
    ASSERT_TRUE(contains(*jsAddr, "/ws/p2p/")) << *jsAddr;

    auto ours = runProcess({INTEROP_PEER, "--dial", *jsAddr, "--run", steps}, std::chrono::seconds(120));
    expectStepsPassed(ours, {"ECHO", "SINK", "SOURCE", "CONCURRENT"});
    auto ourResults = interopResults(ours.out);
    EXPECT_TRUE(ourResults.count("PING")) << ours.out;
    // What we learned from the js node, which saw us arrive over WebSocket.
    const auto& ourView = ourResults["IDENTIFY"];
    EXPECT_TRUE(contains(ourView, "agent=js-libp2p/")) << ourView;
    EXPECT_TRUE(contains(ourView, "/moravine-test/sink/1.0.0")) << ourView;
    EXPECT_TRUE(contains(ourView, "observed=/ip4/127.0.0.1/tcp/")) << ourView;
    EXPECT_TRUE(contains(ourView, "/ws")) << ourView;

    // What the js node learned from us; "observed" is its own address as we dialled it.
    auto identified = js.waitForLinePrefix("IDENTIFY=", std::chrono::seconds(5));
    ASSERT_TRUE(identified) << js.errText();
    EXPECT_TRUE(contains(*identified, "agent=moravine-p2p")) << *identified;
    EXPECT_TRUE(contains(*identified, "/moravine-test/echo/1.0.0")) << *identified;
    EXPECT_TRUE(contains(*identified, "observed=/ip4/127.0.0.1/tcp/" + interopPort(*jsAddr) + "/ws"))
        << *identified;
}

TEST(WebsocketInterop, OurHostDialsJsLibp2pOverTlsWebsocket) {
    wssNode node;
    ASSERT_FALSE(node.address.empty()) << node.js->errText();
    ASSERT_TRUE(contains(node.address, "/ip4/127.0.0.1/tcp/")) << node.address;
    ASSERT_TRUE(contains(node.address, "/tls/ws/p2p/")) << node.address;
    // As printed (the certificate names the IP), by name with /wss, and with an explicit SNI.
    const std::string addresses[] = {
        node.address,
        rewrite(node.address, "/dns4/localhost", "/wss"),
        rewrite(node.address, "/ip4/127.0.0.1", "/tls/sni/localhost/ws"),
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        auto ours = runProcess({"env", "SSL_CERT_FILE=" + node.certPath, INTEROP_PEER, "--dial", address,
                                "--run", "ping,identify,echo,sink:4194304,source:4194304"},
                               std::chrono::seconds(60));
        expectStepsPassed(ours, {"ECHO", "SINK", "SOURCE"});
        EXPECT_TRUE(contains(interopResults(ours.out)["IDENTIFY"], "agent=js-libp2p/")) << ours.out;
    }
}

TEST(WebsocketInterop, UntrustedCertificateFailsTheDial) {
    wssNode node;
    ASSERT_FALSE(node.address.empty()) << node.js->errText();
    // The system's roots only: the self-signed certificate must not pass.
    auto ours = runProcess({INTEROP_PEER, "--dial", node.address, "--run", "ping"}, std::chrono::seconds(60));
    EXPECT_NE(ours.exitCode, 0) << ours.out;
    auto done = interopResults(ours.out)["DONE"];
    EXPECT_TRUE(done.starts_with("error connect")) << ours.out << ours.err;
    EXPECT_TRUE(contains(done, "certificate")) << done;
    EXPECT_FALSE(interopResults(ours.out).count("PING")) << ours.out;
}

}  // namespace
}  // namespace moravine::testing
