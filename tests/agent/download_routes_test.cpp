// Downloads through the agent as two websites drive them: one agent offers a file through
// its upload routes, a second agent (a real process beside a real relay) looks the code up
// and downloads it; the terminal commands on either end; and failures a user meets.

#include "tests/agent/agent_fixture.hpp"
#include "tests/support/gzip_bytes.hpp"
#include "tests/support/wire_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <future>

namespace moravine::testing {
namespace {

// A relay and two agents: one offers, one downloads. The coordinator is the relay's unless
// a counting one is given (it must outlive the agents).
struct twoAgents {
    relayProcess relay;
    std::unique_ptr<agentProcess> sender;
    std::unique_ptr<agentProcess> receiver;
    explicit twoAgents(const std::string& coordinator = "") {
        if (!relay.ready()) return;
        sender = std::make_unique<agentProcess>(relay, std::vector<std::string>{}, coordinator);
        receiver = std::make_unique<agentProcess>(relay, std::vector<std::string>{}, coordinator);
    }
    bool ready() const { return sender && sender->ready() && receiver && receiver->ready(); }
};

std::string sizeText(size_t n) {
    return std::to_string(n);
}

// "GET /api/download/{code}", with "?raw=" when `raw` is given.
httpReply download(agentProcess& agent, const std::string& code,
                   std::optional<std::string> raw = std::nullopt) {
    return agent.call("GET", "/api/download/" + code + (raw ? "?raw=" + *raw : ""));
}

// Offers `wire` as one part (and finishes a session that needs it).
std::string offer(agentProcess& agent, const std::string& beginJSON, const std::string& wire, bool finish) {
    const std::string code = agent.begin(beginJSON);
    if (code.empty()) return code;
    EXPECT_EQ(agent.part(code, 0, wire).status, 200);
    if (finish) {
        EXPECT_EQ(agent.finish(code, static_cast<int64_t>(wire.size())).status, 200);
    }
    return code;
}

// The request line and header of a download as a browser sends it on its own connection.
std::string downloadRequest(const agentProcess& agent, const std::string& code,
                            const std::string& query = "") {
    return "GET /api/download/" + code + query + " HTTP/1.1\r\nHost: " + agent.listen() +
           "\r\nOrigin: http://" + agent.listen() + "\r\nConnection: close\r\n\r\n";
}

// A scripted sender offering `body`, true to its word unless the test changes that.
wireScript offering(std::string body) {
    wireScript script;
    script.body = std::move(body);
    return script;
}

// Waits for `text` to appear `times` times in the agent's log, and fails the test if it does not.
void expectLog(agentProcess& agent, const std::string& text, int times = 1) {
    const std::string log = agent.waitForLog(text, times);
    EXPECT_GE(countOf(log, text), times) << "missing from the log: " << text << "\n" << log;
}

bool isRoute(const std::string& route) {
    return route == "Direct" || route == "Relay";
}

TEST(Downloads, AgentToAgentLookupThenTwoDownloadsFromOneClaim) {
    countingCoordinator coordinator;
    twoAgents s(coordinator.url());
    ASSERT_TRUE(s.ready());
    const std::string content = randomBytes((5 << 20) + 123, 21);
    const size_t half = content.size() / 2;
    const std::string code =
        s.sender->begin("{\"name\":\"folder/say \\\"hi\\\".bin\",\"size\":" + sizeText(content.size()) +
                        ",\"wireSize\":" + sizeText(content.size()) + ",\"segments\":2}");
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(s.sender->part(code, half, std::string_view(content).substr(half)).status, 200);

    // Looked up while the sender still waits for its first half.
    httpReply lookup = s.receiver->call("GET", "/api/session/" + code);
    ASSERT_EQ(lookup.status, 200) << lookup.body;
    EXPECT_EQ(lookup.body, "{\"code\":\"" + code + "\",\"name\":\"say \\\"hi\\\".bin\",\"size\":" +
                               sizeText(content.size()) + ",\"wireSize\":" + sizeText(content.size()) +
                               ",\"encoding\":\"identity\",\"ready\":true,\"uploading\":true,\"storage\":"
                               "\"native-peer\"}\n");
    EXPECT_EQ(s.sender->part(code, 0, std::string_view(content).substr(0, half)).status, 200);

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        httpReply r = download(*s.receiver, code);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.body == content);
        EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"say \\\"hi\\\".bin\"");
        EXPECT_TRUE(isRoute(r.header("X-Moravine-Route"))) << r.header("X-Moravine-Route");
        EXPECT_EQ(r.header("Content-Length"), sizeText(content.size()));
        EXPECT_FALSE(r.has("Content-Encoding"));
    }
    expectLog(*s.receiver, "[" + code + "] received " + sizeText(content.size()) + " output bytes via ", 2);
    EXPECT_EQ(coordinator.claims.load(), 1) << "the lookup and both downloads share one claim";
}

TEST(Downloads, GzipUploadsDownloadRawOrDecoded) {
    twoAgents s;
    ASSERT_TRUE(s.ready());
    const std::string content = compressibleText(3 << 20);
    const std::string wire = gzipBytes(content);
    const std::string code = offer(
        *s.sender, "{\"name\":\"notes.txt\",\"size\":" + sizeText(content.size()) + ",\"encoding\":\"gzip\"}",
        wire, true);
    ASSERT_EQ(code.size(), 6u);
    struct {
        std::optional<std::string> raw;
        bool stored;  // the compressed bytes pass through
    } cases[] = {{"1", true}, {std::nullopt, false}, {"true", false}, {"yes", false}, {"0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.value_or("(none)"));
        httpReply r = download(*s.receiver, code, c.raw);
        ASSERT_EQ(r.status, 200) << r.body;
        if (c.stored) {
            EXPECT_TRUE(r.body == wire);
            EXPECT_EQ(r.header("Content-Encoding"), "gzip");
            EXPECT_FALSE(r.has("Content-Length"));
        } else {
            EXPECT_TRUE(r.body == content);
            EXPECT_FALSE(r.has("Content-Encoding"));
            EXPECT_EQ(r.header("Content-Length"), sizeText(content.size()));
        }
    }
    expectLog(*s.receiver, "[" + code + "] received " + sizeText(content.size()) + " output bytes via ", 4);

    // Bytes that are not gzip at all: refused before the download starts, unless raw.
    const std::string bad = offer(*s.sender, "{\"name\":\"bad.txt\",\"size\":99,\"encoding\":\"gzip\"}",
                                  "this is not gzip", true);
    ASSERT_EQ(bad.size(), 6u);
    httpReply r = download(*s.receiver, bad);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(errorText(r), "invalid gzip stream");
    r = download(*s.receiver, bad, "1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "this is not gzip");

    // The same bytes as a streaming package: the status has gone out before the header is
    // read, so the response is cut (the browser's download fails) and the log says why.
    const std::string badPackage =
        offer(*s.sender, "{\"name\":\"p.tar\",\"size\":99,\"encoding\":\"gzip\",\"streaming\":true}",
              "this is not gzip", true);
    ASSERT_EQ(badPackage.size(), 6u);
    r = download(*s.receiver, badPackage);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.body, "");
    expectLog(*s.receiver, "[" + badPackage + "] invalid streaming gzip: gzip: ");
}

TEST(Downloads, StreamingPackageAndLiveUploadFollowTheWebsiteWhileItUploads) {
    twoAgents s;
    ASSERT_TRUE(s.ready());
    const std::string content = compressibleText(6 << 20);
    const std::string wire = gzipBytes(content, 1);
    const size_t half = wire.size() / 2;

    // A streaming package in gzip: decoded whatever raw says; no length, no encoding header.
    const std::string package = s.sender->begin("{\"name\":\"pkg.tar\",\"size\":" + sizeText(content.size()) +
                                                ",\"encoding\":\"gzip\",\"streaming\":true,\"segments\":2}");
    ASSERT_EQ(package.size(), 6u);
    EXPECT_EQ(s.sender->part(package, 0, std::string_view(wire).substr(0, half)).status, 200);
    rawConnection browser(s.receiver->listen());
    ASSERT_TRUE(browser.connected());
    ASSERT_FALSE(browser.send(downloadRequest(*s.receiver, package, "?raw=1")));
    EXPECT_NE(browser.readUntil("\r\n\r\n"), "") << "the download starts before the upload ends";
    EXPECT_EQ(s.sender->part(package, half, std::string_view(wire).substr(half)).status, 200);
    EXPECT_EQ(s.sender->finish(package, static_cast<int64_t>(wire.size())).status, 200);
    httpReply r = browser.readReply(false, transferLimit);
    ASSERT_EQ(r.status, 200) << r.err.text();
    EXPECT_TRUE(r.body == content);
    EXPECT_FALSE(r.has("Content-Length"));
    EXPECT_FALSE(r.has("Content-Encoding"));
    EXPECT_TRUE(isRoute(r.header("X-Moravine-Route")));
    expectLog(*s.receiver,
              "[" + package + "] received " + sizeText(content.size()) + " streaming package bytes via ");

    // A live upload: the website's part waits for this download and passes straight through.
    const std::string bytes = randomBytes(5 << 20, 22);
    const std::string live = s.sender->begin("{\"name\":\"live.bin\",\"size\":" + sizeText(bytes.size()) +
                                             ",\"wireSize\":" + sizeText(bytes.size()) + ",\"live\":true}");
    ASSERT_EQ(live.size(), 6u);
    auto part = std::async(std::launch::async, [&] { return s.sender->part(live, 0, bytes); });
    r = download(*s.receiver, live);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body == bytes);
    EXPECT_FALSE(r.has("Content-Length"));
    EXPECT_EQ(part.get().status, 200);
    expectLog(*s.receiver,
              "[" + live + "] received " + sizeText(bytes.size()) + " streaming package bytes via ");
}

TEST(Downloads, SendersThatDoNotKeepTheirWordFailTheDownloadAndAreLogged) {
    twoAgents s;
    ASSERT_TRUE(s.ready());
    scratchDir dir;
    const std::string content = randomBytes(300000, 23);
    wireScript lying = offering(content);
    lying.completionSha256 = std::string(64, 'a');
    wireScript cut = offering(content);
    cut.cutAfter = 1000;
    struct {
        const char* name;
        wireScript script;
        std::string log;
    } cases[] = {
        {"completion digest differs", lying, "receiver SHA-256 mismatch"},
        {"body cut short", cut, "receiver completion frame failed: "},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        wireFixture sender(dir.path() / ("s" + std::to_string(n++) + ".key"), s.relay.coordinator(),
                           s.relay.address(), c.script);
        ASSERT_EQ(sender.code().size(), 6u);
        httpReply r = download(*s.receiver, sender.code());
        // The response falls short of its length (the last byte waits for the digest), so the
        // browser's download fails instead of looking whole.
        EXPECT_TRUE(r.err);
        EXPECT_LT(r.body.size(), content.size());
        std::string log = s.receiver->waitForLog("[" + sender.code() + "] " + c.log);
        EXPECT_EQ(countOf(log, "[" + sender.code() + "] " + c.log), 1) << log;
        EXPECT_EQ(countOf(log, "[" + sender.code() + "] received "), 0);
    }
}

TEST(Downloads, ABrowserLeavingRightAfterTheBodyStillGetsTheTransferVerified) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    agentProcess agent(relay);
    ASSERT_TRUE(agent.ready());
    scratchDir dir;
    for (size_t size : {size_t{1024}, size_t{0}}) {
        SCOPED_TRACE(size);
        wireScript script = offering(randomBytes(size, 30));
        // The frame follows the body a moment later, as from a sender still finalizing; by then
        // the browser, which had every byte, has closed its connection.
        script.completionAfter = std::chrono::milliseconds(300);
        wireFixture sender(dir.path() / ("s" + sizeText(size) + ".key"), relay.coordinator(), relay.address(),
                           script);
        ASSERT_EQ(sender.code().size(), 6u);
        const std::string code = sender.code();
        {
            rawConnection browser(agent.listen());
            ASSERT_TRUE(browser.connected());
            ASSERT_FALSE(browser.send(downloadRequest(agent, code)));
            httpReply r = browser.readReply(false, transferLimit);
            ASSERT_EQ(r.status, 200) << r.err.text();
            EXPECT_EQ(r.body.size(), size);
            browser.close();
        }
        expectLog(agent, "[" + code + "] received " + sizeText(size) + " output bytes via ");
        EXPECT_EQ(countOf(agent.waitForLog("[" + code + "] received "), "[" + code + "] receiver completion"),
                  0);
    }
}

TEST(Downloads, ABrowserLeavingRightAfterAnUploadOnThisDeviceStillGetsItVerified) {
    countingCoordinator coordinator;
    // The finalization, which verifies the bytes, comes a moment after the last of them; by
    // then the browser, which had every byte, has closed its connection.
    coordinator.finalizeDelayMs = 300;
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    agentProcess agent(relay, {}, coordinator.url());
    ASSERT_TRUE(agent.ready());
    const std::string content = randomBytes(100000, 31);
    const std::string code = agent.begin("{\"name\":\"self.bin\",\"size\":" + sizeText(content.size()) +
                                         ",\"wireSize\":" + sizeText(content.size()) + "}");
    ASSERT_EQ(code.size(), 6u);
    {
        rawConnection browser(agent.listen());
        ASSERT_TRUE(browser.connected());
        ASSERT_FALSE(browser.send(downloadRequest(agent, code)));
        EXPECT_NE(browser.readUntil("\r\n\r\n"), "");
        auto part = std::async(std::launch::async, [&] { return agent.part(code, 0, content); });
        httpReply r = browser.readReply(false, transferLimit);
        ASSERT_EQ(r.status, 200) << r.err.text();
        EXPECT_TRUE(r.body == content);
        browser.close();
        EXPECT_EQ(part.get().status, 200);
    }
    expectLog(agent,
              "[" + code + "] received " + sizeText(content.size()) + " output bytes via local-loopback in ");
    EXPECT_EQ(countOf(agent.waitForLog("[" + code + "] received "), "[" + code + "] local self-test"), 0);
}

TEST(Downloads, ATerminalSenderDownloadsThroughTheWebsite) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    agentProcess agent(relay);
    ASSERT_TRUE(agent.ready());
    scratchDir dir;
    const std::string content = randomBytes((3 << 20) + 5, 24);
    writeFile(dir.path() / "from-terminal.bin", content);
    sendProcess sender(relay, dir / "from-terminal.bin", dir.path().string());
    ASSERT_EQ(sender.code().size(), 6u);

    // The terminal leaves encoding and original size out; the coordinator says "identity".
    httpReply r = download(agent, sender.code());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body == content);
    EXPECT_EQ(r.header("Content-Length"), sizeText(content.size()));
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"from-terminal.bin\"");
    expectLog(agent, "[" + sender.code() + "] received " + sizeText(content.size()) + " output bytes via ");
}

TEST(Downloads, ATerminalFolderDownloadsAsItsTar) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    agentProcess agent(relay);
    ASSERT_TRUE(agent.ready());
    scratchDir dir;
    std::filesystem::create_directories(dir.path() / "album" / "sub");
    writeFile(dir.path() / "album" / "sub" / "a.bin", randomBytes(200000, 25));
    writeFile(dir.path() / "album" / "empty.txt", "");
    sendProcess sender(relay, dir / "album", dir.path().string(), {"--compress"});
    ASSERT_EQ(sender.code().size(), 6u);

    // Compressed on the wire, the tar itself in the browser's hands.
    httpReply r = download(agent, sender.code());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"album.tar\"");
    writeFile(dir.path() / "got.tar", r.body);
    processResult listed =
        runProcess({"tar", "-tf", dir / "got.tar"}, std::chrono::seconds(30), dir.path().string());
    EXPECT_EQ(listed.out, "album/\nalbum/empty.txt\nalbum/sub/\nalbum/sub/a.bin\n") << listed.err;
}

TEST(Downloads, TheTerminalReceivesWhatAWebsiteOffers) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    agentProcess agent(relay);
    ASSERT_TRUE(agent.ready());
    scratchDir dir;
    const std::string content = compressibleText(2 << 20);
    const std::string wire = gzipBytes(content);

    // A gzip streaming package: decoded into the file, or kept as stored with --raw.
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw);
        const std::string code = offer(agent,
                                       "{\"name\":\"pkg.txt\",\"size\":" + sizeText(content.size()) +
                                           ",\"encoding\":\"gzip\",\"streaming\":true}",
                                       wire, true);
        ASSERT_EQ(code.size(), 6u);
        const std::string out = dir / (raw ? "raw" : "decoded");
        std::vector<std::string> extra{"--key", dir / "r.key"};
        if (raw) extra.push_back("--raw");
        processResult run = runReceive(relay, code, out, dir.path().string(), extra);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(readFile(std::filesystem::path(out) / "pkg.txt") == (raw ? wire : content));
        EXPECT_NE(run.out.find("SHA256=" + sha256Hex(wire) + "\n"), std::string::npos) << run.out;
    }

    // A live upload: the website's part waits for the terminal and passes straight through.
    const std::string bytes = randomBytes(4 << 20, 25);
    const std::string live = agent.begin("{\"name\":\"live.bin\",\"size\":" + sizeText(bytes.size()) +
                                         ",\"wireSize\":" + sizeText(bytes.size()) + ",\"live\":true}");
    ASSERT_EQ(live.size(), 6u);
    auto part = std::async(std::launch::async, [&] { return agent.part(live, 0, bytes); });
    processResult run = runReceive(relay, live, dir / "live", dir.path().string(), {"--key", dir / "r.key"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(readFile(dir.path() / "live" / "live.bin") == bytes);
    EXPECT_EQ(part.get().status, 200);
}

TEST(Downloads, SameDeviceDownloadsComeFromTheAgentsOwnUpload) {
    countingCoordinator coordinator;
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    agentProcess agent(relay, {}, coordinator.url());
    ASSERT_TRUE(agent.ready());
    scratchDir dir;

    // During the upload: the response follows the parts; after it, the same again.
    const std::string content = randomBytes(4 << 20, 26);
    const size_t half = content.size() / 2;
    const std::string code = agent.begin("{\"name\":\"self.bin\",\"size\":" + sizeText(content.size()) +
                                         ",\"wireSize\":" + sizeText(content.size()) + ",\"segments\":2}");
    ASSERT_EQ(code.size(), 6u);
    rawConnection browser(agent.listen());
    ASSERT_TRUE(browser.connected());
    ASSERT_FALSE(browser.send(downloadRequest(agent, code)));
    EXPECT_NE(browser.readUntil("\r\n\r\n"), "");
    EXPECT_EQ(agent.part(code, 0, std::string_view(content).substr(0, half)).status, 200);
    EXPECT_EQ(agent.part(code, half, std::string_view(content).substr(half)).status, 200);
    httpReply during = browser.readReply(false, transferLimit);
    httpReply after = download(agent, code);
    for (const httpReply* r : {&during, &after}) {
        ASSERT_EQ(r->status, 200) << r->err.text();
        EXPECT_TRUE(r->body == content);
        EXPECT_EQ(r->header("X-Moravine-Route"), "local-loopback");
        EXPECT_EQ(r->header("Content-Length"), sizeText(content.size()));
    }
    expectLog(agent,
              "[" + code + "] received " + sizeText(content.size()) + " output bytes via local-loopback in ",
              2);

    // gzip, not streaming: the stored bytes with raw, else decoded without a length.
    const std::string text = compressibleText(1 << 20);
    const std::string wire = gzipBytes(text);
    const std::string gz =
        offer(agent, "{\"name\":\"t.txt\",\"size\":" + sizeText(text.size()) + ",\"encoding\":\"gzip\"}",
              wire, true);
    ASSERT_EQ(gz.size(), 6u);
    httpReply r = download(agent, gz, "1");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == wire);
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_FALSE(r.has("Content-Length"));
    r = download(agent, gz);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == text);
    EXPECT_FALSE(r.has("Content-Encoding"));
    EXPECT_FALSE(r.has("Content-Length"));

    // A streaming package whose gzip header is bad: refused before the status goes out.
    const std::string badPackage =
        offer(agent, "{\"name\":\"p.tar\",\"size\":10,\"encoding\":\"gzip\",\"streaming\":true}",
              "not gzip at all", true);
    ASSERT_EQ(badPackage.size(), 6u);
    r = download(agent, badPackage, "1");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(errorText(r), "invalid gzip stream");

    // An upload that fails while it is downloaded here: the response is cut and the log names
    // the failure.
    const std::string failing =
        agent.begin("{\"name\":\"f.bin\",\"size\":3000000,\"wireSize\":3000000,\"segments\":2}");
    ASSERT_EQ(failing.size(), 6u);
    rawConnection watcher(agent.listen());
    ASSERT_TRUE(watcher.connected());
    ASSERT_FALSE(watcher.send(downloadRequest(agent, failing)));
    EXPECT_NE(watcher.readUntil("\r\n\r\n"), "");
    {
        rawConnection cut(agent.listen());
        ASSERT_TRUE(cut.connected());
        ASSERT_FALSE(cut.send("PUT /api/upload/" + failing + "?offset=0 HTTP/1.1\r\nHost: " + agent.listen() +
                              "\r\nOrigin: http://" + agent.listen() + "\r\nContent-Length: 1500000\r\n\r\n" +
                              randomBytes(100000, 29)));
        cut.close();
    }
    httpReply cutReply = watcher.readReply(false, transferLimit);
    EXPECT_TRUE(cutReply.err) << "the browser sees a download shorter than announced";
    expectLog(agent, "[" + failing + "] local self-test transfer verification failed: copy=");
    const std::string log = agent.waitForLog("[" + failing + "] local self-test");
    EXPECT_EQ(countOf(log, "[" + failing + "] local self-test transfer verification failed: copy=<nil>"), 0)
        << log;

    // A live upload read here once; a remote receiver holding the capability is refused after.
    const std::string bytes = randomBytes(3 << 20, 27);
    const std::string live = agent.begin("{\"name\":\"live.bin\",\"size\":" + sizeText(bytes.size()) +
                                         ",\"wireSize\":" + sizeText(bytes.size()) + ",\"live\":true}");
    ASSERT_EQ(live.size(), 6u);
    auto part = std::async(std::launch::async, [&] { return agent.part(live, 0, bytes); });
    r = download(agent, live);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body == bytes);
    EXPECT_FALSE(r.has("Content-Length"));
    EXPECT_EQ(part.get().status, 200);
    expectLog(agent,
              "[" + live + "] received " + sizeText(bytes.size()) + " output bytes via local-loopback in ");
    transfer record = coordinator.claimed(live);
    ASSERT_EQ(record.Capability.size(), 64u);
    testReceiver remote(dir.path() / "remote.key");
    ASSERT_TRUE(remote.connect(record));
    streamOutcome refused = remote.fetch(record.Capability, live);
    EXPECT_EQ(refused.failure, "");
    EXPECT_FALSE(refused.response.OK);
    EXPECT_EQ(refused.response.Error, "live transfer has already been opened");
}

TEST(Downloads, FailuresUsersMeet) {
    twoAgents s;
    ASSERT_TRUE(s.ready());
    scratchDir dir;

    // The sender has gone from the relay it published: no direct attempt to make, the relayed
    // one fails, and the browser hears why.
    std::string gone;
    {
        wireScript script = offering("bytes nobody will serve");
        script.circuitOnly = true;
        wireFixture sender(dir.path() / "gone.key", s.relay.coordinator(), s.relay.address(), script);
        gone = sender.code();
    }
    ASSERT_EQ(gone.size(), 6u);
    httpReply r = download(*s.receiver, gone);
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(errorText(r).starts_with("connect sender (direct: <nil>; relay: ")) << errorText(r);
    EXPECT_GT(errorText(r).size(), std::string("connect sender (direct: <nil>; relay: )").size())
        << errorText(r);

    // A code someone else claimed first.
    const std::string taken = offer(*s.sender, "{\"name\":\"a\",\"size\":1,\"wireSize\":1}", "x", false);
    ASSERT_EQ(taken.size(), 6u);
    claimCode(s.relay.coordinator(), taken);
    for (const char* route : {"/api/session/", "/api/download/"}) {
        r = s.receiver->call("GET", route + taken);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(errorText(r), "code has already been claimed");
    }

    // The browser goes away midway: logged, and the next download of the code is served.
    const std::string content = randomBytes(8 << 20, 28);
    const size_t half = content.size() / 2;
    const std::string code =
        s.sender->begin("{\"name\":\"big.bin\",\"size\":" + sizeText(content.size()) +
                        ",\"wireSize\":" + sizeText(content.size()) + ",\"segments\":2}");
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(s.sender->part(code, 0, std::string_view(content).substr(0, half)).status, 200);
    {
        rawConnection browser(s.receiver->listen());
        ASSERT_TRUE(browser.connected());
        ASSERT_FALSE(browser.send(downloadRequest(*s.receiver, code)));
        EXPECT_NE(browser.readUntil("\r\n\r\n"), "");
        browser.close();
    }
    EXPECT_EQ(s.sender->part(code, half, std::string_view(content).substr(half)).status, 200);
    expectLog(*s.receiver, "[" + code + "] receiver stream failed: ");
    r = download(*s.receiver, code);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == content);
}

}  // namespace
}  // namespace moravine::testing
