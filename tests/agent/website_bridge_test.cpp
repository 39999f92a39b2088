// The agent's front door as browsers and local tools meet it: which origins and Host headers
// get through, the cross-origin and private-network headers, preflights, the agent's own
// routes, and the mode's flag rules.

#include "tests/agent/agent_fixture.hpp"

#include <gtest/gtest.h>

namespace moravine::testing {
namespace {

// Written as browsers send an Origin, with no trailing slash. The first test adds a slash when it
// passes this to --site, so its passing rows also show that the flag's slash does not spoil the
// match.
constexpr const char* site = "https://moravine.example";

// Requests are written by hand on a raw connection because the rows need full control of Host and
// Origin, including values that do not name the agent's address.
TEST(WebsiteBridge, OriginAndHostTable) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    agentProcess agent(relay, {"--site", std::string(site) + "/"});
    ASSERT_TRUE(agent.ready());
    const std::string self = agent.listen();
    // Taking the text after the first colon needs a listen address whose host part has no colon. A
    // bracketed IPv6 address would give a wrong port here.
    const std::string port = self.substr(self.find(':') + 1);

    // An empty origin means the request carries no Origin header at all, which differs from
    // sending an empty one. The two flags state whether headers must be present, so a false value
    // also checks their absence.
    struct testCase {
        const char* name;
        std::string method, path, host, origin;
        headerList extra;
        int status;
        bool corsHeaders;
        bool privateNetwork;
    };
    const std::vector<testCase> cases = {
        {"allowed site", "GET", "/api/auth", self, site, {}, 200, true, false},
        {"allowed site, private network preflight",
         "OPTIONS",
         "/api/upload",
         self,
         site,
         {{"Access-Control-Request-Private-Network", "true"}},
         204,
         true,
         true},
        {"private network header not exactly true",
         "OPTIONS",
         "/api/upload",
         self,
         site,
         {{"Access-Control-Request-Private-Network", "TRUE"}},
         204,
         true,
         false},
        {"OPTIONS on an unknown path", "OPTIONS", "/no/such/path", self, site, {}, 204, true, false},
        {"self origin", "GET", "/api/auth", self, "http://" + self, {}, 200, true, false},
        {"no origin (a local tool)", "GET", "/api/auth", self, "", {}, 200, false, false},
        {"localhost with a port", "GET", "/api/auth", "localhost:" + port, "", {}, 200, false, false},
        {"[::1] without a port", "GET", "/api/auth", "[::1]", "", {}, 200, false, false},
        {"foreign origin", "GET", "/api/auth", self, "https://evil.example", {}, 403, false, false},
        {"foreign origin preflight",
         "OPTIONS",
         "/api/upload",
         self,
         "https://evil.example",
         {},
         403,
         false,
         false},
        {"site as http", "GET", "/api/auth", self, "http://moravine.example", {}, 403, false, false},
        {"rebinding host, self origin",
         "GET",
         "/api/stats",
         "evil.example:" + port,
         "http://evil.example:" + port,
         {},
         403,
         false,
         false},
        {"rebinding host, no origin", "GET", "/api/stats", "evil.example:" + port, "", {}, 403, false, false},
        {"loopback look-alike host",
         "GET",
         "/api/stats",
         "127.0.0.1.evil.example",
         "",
         {},
         403,
         false,
         false},
        {"localhost with a bad port", "GET", "/api/stats", "localhost:80x", "", {}, 403, false, false},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection per row is needed because the request asks for Connection: close.
        rawConnection conn(agent.listen());
        ASSERT_TRUE(conn.connected());
        std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n";
        if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
        for (const auto& [name, value] : c.extra) request += name + ": " + value + "\r\n";
        request += "Connection: close\r\n\r\n";
        ASSERT_FALSE(conn.send(request));
        httpReply r = conn.readReply();
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(r.status, c.status);
        // A refused Host and a refused Origin answer with the same text, so the reply does not
        // tell which check failed.
        if (c.status == 403) {
            EXPECT_EQ(errorText(r), "website origin is not allowed");
        }
        // Compared for refused rows too: a 403 must not carry this header, or the page that was
        // refused could read the reply.
        EXPECT_EQ(r.has("Access-Control-Allow-Origin"), c.corsHeaders);
        if (c.corsHeaders) {
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
            // The allowed origin changes with the request, so a cache must keep replies for
            // different origins apart.
            EXPECT_EQ(r.header("Vary"), "Origin");
            EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS");
            EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Range");
            EXPECT_EQ(r.header("Access-Control-Expose-Headers"),
                      "Content-Length, Content-Range, X-Moravine-Route");
        }
        // Present when a preflight asks for it with the exact value "true"; the row with "TRUE"
        // still gets its 204 but goes without this header.
        EXPECT_EQ(r.has("Access-Control-Allow-Private-Network"), c.privateNetwork);
        if (c.status == 204) {
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST(WebsiteBridge, AgentRoutesAndFallback) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    agentProcess agent(relay);
    ASSERT_TRUE(agent.ready());

    httpReply auth = agent.call("GET", "/api/auth");
    EXPECT_EQ(auth.status, 200);
    EXPECT_EQ(auth.body, "{\"required\":false,\"ok\":true}\n");
    EXPECT_EQ(auth.header("Content-Type"), "application/json");
    EXPECT_EQ(auth.header("Cache-Control"), "no-store");

    // The whole body is compared, so field order and the closing newline count as well. It must be
    // read before the begin below, which changes the counters. The peer ID differs between agents
    // and is taken from the fixture.
    const std::string fresh =
        "{\"chunks\":0,\"bytes\":0,\"sessions\":0,\"chunkSize\":1048576,"
        "\"engine\":\"Moravine native\",\"agentApiVersion\":14,\"peerId\":\"" +
        agent.peer() + "\"}\n";
    EXPECT_EQ(agent.call("GET", "/api/stats").body, fresh);
    // A successful begin yields a six-character code; checking its length here stops the test
    // before the counters are read for an upload that never started.
    ASSERT_EQ(agent.begin("{\"name\":\"a.txt\",\"size\":1,\"wireSize\":1}").size(), 6u);
    // The begin alone counts one chunk and one session, while bytes stays at 0 because no part has
    // been sent.
    EXPECT_NE(agent.call("GET", "/api/stats").body.find("\"chunks\":1,\"bytes\":0,\"sessions\":1,"),
              std::string::npos);

    // A known path with the wrong method gets the same 404 and plain text as an unknown path, not
    // a 405.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/stats"}, {"GET", "/nothing/here"}, {"DELETE", "/api/upload"}}) {
        SCOPED_TRACE(method + " " + path);
        httpReply r = agent.call(method, path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "Moravine background connection agent\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

// Rows that name an error must exit with code 1 and that last log line; the others must get as far
// as printing both startup lines.
TEST(AgentMode, FlagRules) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    struct testCase {
        const char* name;
        std::vector<std::string> args;
        std::string error;  // the last log line; empty: the agent starts
    };
    // The first row breaks two rules at once and pins their order: the missing relay is reported
    // before the bad site. The accepted rows also show that --web with a value does not stop the
    // start, and that a flag may be written with one dash and an equals sign.
    const std::vector<testCase> cases = {
        {"no relay, bad site", {"--site", "ftp://x"}, "--relay is required"},
        {"plain http site",
         {"--relay", relay.address(), "--site", "http://moravine.example"},
         "--site must be HTTPS (or localhost for development)"},
        {"other scheme",
         {"--relay", relay.address(), "--site", "ws://localhost"},
         "--site must be HTTPS (or localhost for development)"},
        {"bad relay address", {"--relay", "/ip4/127.0.0.1/tcp/1"}, "relay address: invalid p2p multiaddr"},
        {"https site, deprecated web flag",
         {"--relay", relay.address(), "--site", "https://x.example/", "--web", "w"},
         ""},
        {"localhost site", {"--relay", relay.address(), "-site=http://localhost:5173"}, ""},
        {"127.0.0.1 site", {"--relay", relay.address(), "--site", "http://127.0.0.1.nip.io"}, ""},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        scratchDir dir;
        // The port is picked before the start so that the expected MORAVINE_APP line can be built
        // from it.
        const std::string listen = "127.0.0.1:" + std::to_string(freeLoopbackPort());
        // The relay flag is left out of the shared arguments so that the first row can do without
        // it; the other rows bring their own.
        std::vector<std::string> argv{moravineBinary(), "agent",      "--listen",      listen,
                                      "--data",         dir / "data", "--coordinator", relay.coordinator()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A refused agent exits by itself, so the run can be awaited to its end. One that starts
        // keeps serving, so below its output is read line by line while it runs.
        if (!c.error.empty()) {
            processResult r = runProcess(argv, processStartLimit, dir.path().string());
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(lastLogMessage(r.err), c.error);
            EXPECT_EQ(r.out, "") << "nothing is printed before the agent is built";
            continue;
        }
        childProcess p(argv, dir.path().string());
        EXPECT_EQ(p.waitForLinePrefix("MORAVINE_APP=", processStartLimit).value_or(""), "http://" + listen);
        EXPECT_TRUE(p.waitForLinePrefix("PEER=", processStartLimit)) << p.errText();
    }
}

// The second agent gets its own data directory, so the listen address is the one thing it shares
// with the first.
TEST(AgentMode, ListenAddressInUse) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    agentProcess first(relay);
    ASSERT_TRUE(first.ready());
    scratchDir dir;
    processResult r = runProcess({moravineBinary(), "agent", "--relay", relay.address(), "--coordinator",
                                  relay.coordinator(), "--listen", first.listen(), "--data", dir / "data"},
                                 processStartLimit, dir.path().string());
    EXPECT_EQ(r.exitCode, 1);
    // Both lines come out before the bind is tried, so seeing them does not prove that the agent
    // is listening. A caller has to watch for the exit as well.
    EXPECT_TRUE(r.out.starts_with("MORAVINE_APP=http://" + first.listen() + "\nPEER=")) << r.out;
    EXPECT_NE(lastLogMessage(r.err).find("bind: Address already in use"), std::string::npos) << r.err;
    // The uploads directory and the device key are also created before the bind, and they remain
    // after the failed start.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "uploads"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "data" / "device.key"));
}

}  // namespace
}  // namespace moravine::testing
