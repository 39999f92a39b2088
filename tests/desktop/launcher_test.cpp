/*
 * Runs the real launcher and talks HTTP to its control address, checking what it serves, which
 * Host and Origin values it accepts, and how it ends when the address is already in use. A
 * desktopEnvironment comes before any launcher in each test, so the child inherits a private data
 * folder and doesn't open a browser. The status document serves as evidence of whether an action
 * took effect. The port is fixed, so these tests can't run side by side on one machine.
 */
#include "tests/desktop/launcher_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace moravine::testing {
namespace {

// Matches the two files planted by the first test, 3 + 5 = 8 bytes. The comparison is byte for
// byte, so key order, spacing and the final newline all count.
const std::string stoppedDocument =
    R"({"cacheBytes":8,"cacheFiles":2,"message":"Agent stopped — press Run to connect.","state":"stopped"})"
    "\n";

// One request with the exact Host (and optionally Origin) given.
httpReply rawRequest(const std::string& method, const std::string& target, const std::string& host,
                     const std::string& origin = "") {
    rawConnection c(controlAddress);
    if (!c.connected()) return {};
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    // An empty origin leaves the header out altogether, as in a request from a plain local tool.
    if (!origin.empty()) text += "Origin: " + origin + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    if (c.send(text)) return {};
    // A reply to HEAD may announce a length but carries no body, so the reader has to be told not
    // to wait for one.
    return c.readReply(method == "HEAD");
}

TEST(Launcher, ServesThePageTheStatusDocumentAndTheActions) {
    desktopEnvironment env;
    env.putCacheFile("uploads", "111111.wire", 3);
    env.putCacheFile("archives", std::string(32, 'a') + ".wire", 5);
    launcherProcess launcher;
    ASSERT_TRUE(launcher.serving());

    httpReply status = httpRequest(controlAddress, "GET", "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.header("Content-Type"), "application/json");
    EXPECT_EQ(status.body, stoppedDocument);

    // A GET gets the page for any path except exactly "/status". That includes "/run", so opening
    // that path in a browser shows the page and starts nothing, and "/status/" with its slash is
    // not the document.
    for (const char* path : {"/", "/run", "/anything/at/all", "/status/"}) {
        SCOPED_TRACE(path);
        httpReply page = httpRequest(controlAddress, "GET", path);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(page.body.find("<title>Moravine Connect</title>"), std::string::npos);
    }
    // Other methods are accepted only on the action paths: POST to "/status" or "/" and DELETE on
    // "/run" are all turned down.
    for (auto [method, path] : std::vector<std::pair<const char*, const char*>>{
             {"POST", "/status"}, {"PUT", "/"}, {"DELETE", "/run"}, {"POST", "/"}}) {
        SCOPED_TRACE(std::string(method) + " " + path);
        EXPECT_EQ(httpRequest(controlAddress, method, path).status, 405);
    }

    // Clearing goes through a thread of its own: 202 at once, the outcome in the next status.
    httpReply cleared =
        httpRequest(controlAddress, "POST", "/clear-cache", {}, {{"Origin", "http://127.0.0.1:8939"}});
    EXPECT_EQ(cleared.status, 202);
    EXPECT_EQ(cleared.body, "");
    // The 202 only says that the work was taken on, so the cache counts may be read only after the
    // closing message has appeared.
    EXPECT_TRUE(eventually([&] {
        auto s = launcher.status();
        return s.contains("message") &&
               s.at("message") == "Temporary cache cleared. Press Run when you're ready.";
    }));
    EXPECT_EQ(launcher.status().at("cacheFiles"), 0);
    EXPECT_TRUE(env.cacheFoldersEmpty());
}

TEST(Launcher, RefusesOtherSitesAndRebindingHostNames) {
    desktopEnvironment env;
    env.putCacheFile("uploads", "111111.wire", 3);
    launcherProcess launcher;
    ASSERT_TRUE(launcher.serving());

    struct row {
        const char* method;
        const char* target;
        const char* host;
        const char* origin;
        int want;
    };
    for (const row& r : std::vector<row>{
             {"GET", "/", "127.0.0.1:8939", "", 200},
             {"GET", "/status", "localhost:8939", "", 200},
             {"GET", "/status", "localhost", "", 200},
             {"GET", "/", "[::1]:8939", "", 200},
             {"GET", "/", "rebind.attacker.example:8939", "", 403},
             {"GET", "/status", "rebind.attacker.example", "", 403},
             {"POST", "/clear-cache", "127.0.0.2:8939", "", 403},
             {"POST", "/clear-cache", "127.0.0.1:8939", "https://attacker.example", 403},
             {"POST", "/run", "127.0.0.1:8939", "null", 403},
             // The page opened under another loopback name is still the page itself.
             {"POST", "/stop", "localhost:8939", "http://localhost:8939", 202},
             {"POST", "/stop", "[::1]:8939", "http://[::1]:8939", 202},
             {"POST", "/stop", "127.0.0.1:8939", "http://localhost:8939", 202},
             {"POST", "/run", "localhost:8939", "http://localhost:8940", 403},
             {"POST", "/run", "localhost:8939", "http://localhost", 403},
             {"POST", "/run", "localhost:8939", "https://localhost:8939", 403},
             {"POST", "/run", "localhost:8939", "http://LOCALHOST:8939", 403},
             {"POST", "/run", "localhost:8939", "http://localhost:8939/", 403},
             {"POST", "/run", "localhost:8939", "http://localhost.attacker.example:8939", 403},
             {"POST", "/run", "127.0.0.1:8939", "http://127.0.0.2:8939", 403},
             {"POST", "/run", "[::1]:8939", "http://[::2]:8939", 403},
         }) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target + " Host " + r.host + " Origin " + r.origin);
        EXPECT_EQ(rawRequest(r.method, r.target, r.host, r.origin).status, r.want);
    }
    // Nothing that was refused ran (a stop without an agent changes nothing).
    auto s = launcher.status();
    EXPECT_EQ(s.at("state"), "stopped");
    // The one planted file is still there, so neither refused clear-cache request reached the
    // cache.
    EXPECT_EQ(s.at("cacheFiles"), 1);
}

TEST(Launcher, ASecondLauncherOnlyOpensThePageOfTheFirst) {
    desktopEnvironment env;
    launcherProcess launcher;
    ASSERT_TRUE(launcher.serving());
    // The first launcher still holds the port, so the second must find it, finish within 10
    // seconds and report success. The environment variable keeps it from opening a real browser.
    processResult second = runProcess({moravineBinary()}, std::chrono::seconds(10));
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, "");
    // The first launcher must go on serving after the second has exited.
    EXPECT_EQ(httpRequest(controlAddress, "GET", "/status").status, 200);
}

TEST(Launcher, FailsWithStatusOneWhenTheControlAddressIsTakenBySomethingElse) {
    desktopEnvironment env;
    // A listener that accepts connections but never answers: the probe gives up after its
    // second, and listening then fails.
    boost::asio::io_context io;
    // The constructor binds and listens at once. Nothing calls accept, but the kernel completes
    // connections into the backlog, so a client connects and then waits for a reply that never
    // comes.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 8939});
    processResult r = runProcess({moravineBinary()}, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 1);
    // The message must name the address and the system's reason, since a user has only this text
    // to tell what is wrong.
    EXPECT_NE(r.err.find("listen tcp 127.0.0.1:8939: bind: Address already in use"), std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace moravine::testing
