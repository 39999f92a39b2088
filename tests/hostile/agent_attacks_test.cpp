// Hostile pages and local clients against a real agent, each attack a row: the attack runs,
// then the website's honest upload and download through the same agent must still work, with
// the agent's memory and descriptors within a bound. The agents are real processes beside a
// real relay (one row builds its agent in this process, to shorten the agent's time limits).

#include "src/archive/archive_entry.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tests/agent/in_process_agent.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* site = "https://moravine.example";

// Figures of a process from /proc/<pid>/status ("VmRSS" in KiB, "Threads").
long procStatus(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The soft limit on open files of a process, from /proc/<pid>/limits.
long openFileLimit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Max open files"))
            return std::stol(line.substr(std::string("Max open files").size()));
    }
    return -1;
}

headerList fromSite(headerList more = {}) {
    more.emplace_back("Origin", site);
    return more;
}

// What a browser adds to a request that another site's page makes without asking: an image.
const headerList imageOfAnotherSite = {{"Origin", ""},
                                       {"Sec-Fetch-Site", "cross-site"},
                                       {"Sec-Fetch-Mode", "no-cors"},
                                       {"Sec-Fetch-Dest", "image"}};
// ... and to the user following a link at the top level.
const headerList followedLink = {{"Origin", ""},
                                 {"Sec-Fetch-Site", "cross-site"},
                                 {"Sec-Fetch-Mode", "navigate"},
                                 {"Sec-Fetch-Dest", "document"},
                                 {"Sec-Fetch-User", "?1"}};

// One relay whose coordinator counts claims, a sending agent and a receiving agent that
// admits the site, shared by the rows that leave them running.
class agentAttacks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        coordinator_ = std::make_unique<countingCoordinator>();
        relay_ = std::make_unique<relayProcess>();
        if (!relay_->ready()) return;
        sender_ = std::make_unique<agentProcess>(*relay_, std::vector<std::string>{}, coordinator_->url());
        receiver_ = std::make_unique<agentProcess>(*relay_, std::vector<std::string>{"--site", site},
                                                   coordinator_->url());
    }
    static void TearDownTestSuite() {
        receiver_.reset();
        sender_.reset();
        relay_.reset();
        coordinator_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(relay_ && relay_->ready());
        ASSERT_TRUE(sender_ && sender_->ready());
        ASSERT_TRUE(receiver_ && receiver_->ready());
    }

    // Offers `content` as the website does (one part); its code.
    static std::string offer(agentProcess& sender, const std::string& content) {
        const std::string size = std::to_string(content.size());
        const std::string code =
            sender.begin("{\"name\":\"honest.bin\",\"size\":" + size + ",\"wireSize\":" + size + "}");
        if (!code.empty()) {
            EXPECT_EQ(sender.part(code, 0, content).status, 200);
        }
        return code;
    }

    // The website's honest round: an upload on `sender`, the lookup and the download on the
    // receiving agent, and the bytes compared.
    static void expectHonestTransfer(agentProcess& sender, uint64_t seed) {
        const std::string content = randomBytes((1 << 20) + 7, seed);
        const std::string code = offer(sender, content);
        ASSERT_EQ(code.size(), 6u);
        httpReply lookup = receiver_->call("GET", "/api/session/" + code, {}, fromSite());
        ASSERT_EQ(lookup.status, 200) << lookup.body;
        httpReply got = receiver_->call("GET", "/api/download/" + code, {}, fromSite());
        ASSERT_EQ(got.status, 200) << got.body;
        EXPECT_TRUE(got.body == content) << "the honest download arrived whole";
    }

    static std::unique_ptr<countingCoordinator> coordinator_;
    static std::unique_ptr<relayProcess> relay_;
    static std::unique_ptr<agentProcess> sender_;
    static std::unique_ptr<agentProcess> receiver_;
};

std::unique_ptr<countingCoordinator> agentAttacks::coordinator_;
std::unique_ptr<relayProcess> agentAttacks::relay_;
std::unique_ptr<agentProcess> agentAttacks::sender_;
std::unique_ptr<agentProcess> agentAttacks::receiver_;

// Another site's page points images, frames, forms and scripts at the agent: none of them
// claims a code or starts an upload. The website's own lookup, its download and the download
// link it shows still work.
TEST_F(agentAttacks, PagesOfOtherSitesNeitherClaimNorUpload) {
    const std::string content = randomBytes(300000, 41);
    const std::string code = offer(*sender_, content);
    ASSERT_EQ(code.size(), 6u);
    const int claimsBefore = coordinator_->claims.load();

    struct row {
        const char* name;
        std::string method, target, body;
        headerList headers;
        int status;
    };
    // `base` with one header's value replaced.
    auto with = [](headerList base, const std::string& name, const std::string& value) {
        for (auto& [n, v] : base) {
            if (n == name) v = value;
        }
        return base;
    };
    const std::vector<row> refused = {
        {"an image claims the code", "GET", "/api/session/" + code, "", imageOfAnotherSite, 403},
        {"an image, from a browser without fetch metadata",
         "GET",
         "/api/session/" + code,
         "",
         {{"Origin", ""}},
         403},
        {"an image of the download", "GET", "/api/download/" + code, "", imageOfAnotherSite, 403},
        {"a link to a download nobody looked up", "GET", "/api/download/" + code, "", followedLink, 403},
        {"a script of another site", "GET", "/api/session/" + code, "",
         with(imageOfAnotherSite, "Sec-Fetch-Dest", "script"), 403},
        {"a fetch from another origin",
         "GET",
         "/api/session/" + code,
         "",
         {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}},
         403},
        {"a form posting a begin",
         "POST",
         "/api/upload",
         "{\"name\":\"x\",\"size\":1,\"wireSize\":1}",
         {{"Origin", "https://evil.example"},
          {"Sec-Fetch-Site", "cross-site"},
          {"Sec-Fetch-Mode", "navigate"}},
         403},
        {"a begin without an origin",
         "POST",
         "/api/upload",
         "{\"name\":\"x\",\"size\":1,\"wireSize\":1}",
         {{"Origin", ""}},
         403},
        {"a part without an origin", "PUT", "/api/upload/" + code + "?offset=0", "x", {{"Origin", ""}}, 403},
        {"a finish without an origin",
         "POST",
         "/api/upload/" + code + "/finish",
         "{\"wireSize\":1}",
         {{"Origin", ""}},
         403},
        {"an archive without an origin",
         "POST",
         "/api/archive",
         "{\"name\":\"a\",\"size\":1}",
         {{"Origin", ""}},
         403},
        {"an image of the agent's stats", "GET", "/api/stats", "", imageOfAnotherSite, 403},
    };
    for (const row& r : refused) {
        SCOPED_TRACE(r.name);
        httpReply reply = receiver_->call(r.method, r.target, r.body, r.headers);
        EXPECT_EQ(reply.status, r.status) << reply.body;
        EXPECT_EQ(errorText(reply), "website origin is not allowed");
    }
    EXPECT_EQ(coordinator_->claims.load(), claimsBefore) << "nothing was claimed";
    httpReply stats = receiver_->call("GET", "/api/stats", {}, {{"Origin", ""}});
    EXPECT_EQ(stats.status, 200) << "a local tool still reads the stats";
    EXPECT_NE(stats.body.find("\"sessions\":0,"), std::string::npos) << stats.body;

    // The website: its lookup claims the code, then the user follows its download link.
    httpReply lookup =
        receiver_->call("GET", "/api/session/" + code, {},
                        fromSite({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}}));
    ASSERT_EQ(lookup.status, 200) << lookup.body;
    httpReply link = receiver_->call("GET", "/api/download/" + code, {}, followedLink);
    ASSERT_EQ(link.status, 200) << link.body;
    EXPECT_TRUE(link.body == content);
    EXPECT_EQ(
        receiver_->call("GET", "/api/download/" + code, {}, with(followedLink, "Sec-Fetch-Dest", "iframe"))
            .status,
        403)
        << "the same link inside another page's frame";
    EXPECT_EQ(coordinator_->claims.load(), claimsBefore + 1);
    expectHonestTransfer(*sender_, 42);
}

// Part and entry bodies that pause for longer than the server's silence limit still arrive; a
// begin body sent a byte at a time is dropped once the small-body time is up, whatever its
// pace. The agent runs in this process so both limits can be short.
TEST(AgentBodies, PausedPartsAndEntriesArriveWhileTrickledBeginsEnd) {
    http::serverOptions options;
    options.silenceTimeout = std::chrono::milliseconds(300);
    inProcessAgent in(options);
    ASSERT_TRUE(in.ready());
    in.agent->smallBodyTime = std::chrono::milliseconds(500);
    const std::string self = "Origin: http://" + in.address + "\r\n";
    const auto pause = std::chrono::milliseconds(1000);  // over three silence limits

    const std::string code =
        in.begin("/api/upload", "{\"name\":\"p.bin\",\"size\":10,\"wireSize\":10}", "code");
    ASSERT_EQ(code.size(), 6u);
    {
        rawConnection part(in.address);
        ASSERT_TRUE(part.connected());
        ASSERT_FALSE(part.send("PUT /api/upload/" + code + "?offset=0 HTTP/1.1\r\nHost: " + in.address +
                               "\r\n" + self + "Content-Length: 10\r\n\r\n01234"));
        EXPECT_TRUE(part.staysQuiet(pause)) << "the paused part was dropped";
        ASSERT_FALSE(part.send("56789"));
        httpReply done = part.readReply();
        EXPECT_EQ(done.status, 200) << done.body;
    }
    httpReply got = in.call("GET", "/api/download/" + code);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "0123456789");

    const std::string id = in.begin("/api/archive", "{\"name\":\"e\",\"size\":6}", "id");
    ASSERT_EQ(id.size(), 32u);
    {
        rawConnection entry(in.address);
        ASSERT_TRUE(entry.connected());
        ASSERT_FALSE(entry.send("PUT /api/archive/" + id + "/entry?path=a.txt HTTP/1.1\r\nHost: " +
                                in.address + "\r\n" + self + "Content-Length: 6\r\n\r\nabc"));
        EXPECT_TRUE(entry.staysQuiet(pause)) << "the paused entry was dropped";
        ASSERT_FALSE(entry.send("def"));
        httpReply done = entry.readReply();
        EXPECT_EQ(done.status, 200) << done.body;
    }
    EXPECT_EQ(in.call("POST", "/api/archive/" + id + "/finish").status, 201);

    // A byte every 100 ms never trips the silence limit; the small-body time ends it. A
    // gzip session's finish would register whatever size its body names.
    const std::string gz =
        in.begin("/api/upload", "{\"name\":\"g.bin\",\"size\":1,\"encoding\":\"gzip\"}", "code");
    ASSERT_EQ(gz.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> trickled = {
        {"/api/upload", "{\"name\":\"slow.bin\",\"size\":1,\"wireSize\":1,\"segments\":1,\"live\":false}"},
        {"/api/upload/" + gz + "/finish", "{\"wireSize\":0,\"padding\":\"............\"}"},
    };
    for (const auto& [target, body] : trickled) {
        SCOPED_TRACE(target);
        rawConnection slow(in.address);
        ASSERT_TRUE(slow.connected());
        ASSERT_FALSE(slow.send("POST " + target + " HTTP/1.1\r\nHost: " + in.address + "\r\n" + self +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
        size_t sent = 0;
        while (sent < body.size() && !slow.send(body.substr(sent, 1)) &&
               slow.staysQuiet(std::chrono::milliseconds(100)))
            ++sent;
        EXPECT_LT(sent, body.size()) << "the trickled body was held to its end";
    }
    {
        EXPECT_EQ(in.agent->uploadCount(), 3u) << "no session but the paused part's, the archive's and gz";
        auto gzSession = in.agent->findUpload(gz);
        ASSERT_TRUE(gzSession);
        auto& gzUpload = *gzSession;
        std::lock_guard uploadLock(gzUpload.mu);
        EXPECT_FALSE(gzUpload.finalized) << "the trickled finish registered nothing";
    }
    EXPECT_EQ(in.begin("/api/upload", "{\"name\":\"n.bin\",\"size\":1,\"wireSize\":1}", "code").size(), 6u);
}

// Thousands of upload sessions once held a descriptor each for the agent's whole life: under a
// 256-descriptor limit (macOS's default) the agent failed after 238. Sessions now hold none
// while nobody writes them, and the agent raises its soft limit to the hard one at start.
TEST_F(agentAttacks, ManySessionsHoldNoDescriptors) {
    agentProcess limited(*relay_, {}, coordinator_->url(), {"prlimit", "--nofile=64:256"});
    ASSERT_TRUE(limited.ready());
    const pid_t pid = limited.process().pid();
    EXPECT_EQ(openFileLimit(pid), 256) << "the soft limit was raised to the hard one";

    constexpr int uploads = 260;
    constexpr int archives = 40;  // left unfinished, each with one entry written
    for (int i = 0; i < uploads; ++i) {
        const std::string code = limited.begin("{\"name\":\"s.bin\",\"size\":1,\"wireSize\":1}");
        ASSERT_EQ(code.size(), 6u) << "session " << i;
        ASSERT_EQ(limited.part(code, 0, "x").status, 200) << "session " << i;
    }
    for (int i = 0; i < archives; ++i) {
        httpReply begun = limited.call("POST", "/api/archive", "{\"name\":\"a\",\"size\":1}");
        ASSERT_EQ(begun.status, 201) << "archive " << i << ": " << begun.body;
        const std::string id(boost::json::parse(begun.body).at("id").as_string());
        ASSERT_EQ(limited.call("PUT", "/api/archive/" + id + "/entry?path=f", "y").status, 200)
            << "archive " << i;
    }
    const size_t held = openDescriptors(pid);
    std::printf("agent descriptors after %d sessions: %zu\n", uploads + archives, held);
    EXPECT_LT(held, 100u);
    expectHonestTransfer(limited, 43);
}

// Part bodies that trickle once took a zeroed 4 MiB buffer each (128 of them: 512 MiB); they
// now copy through 64 KiB of their own until a read fills it, and the 4 MiB buffers are a
// shared pool.
TEST_F(agentAttacks, TrickledPartsTakeLittleMemory) {
    constexpr int parts = 128;
    std::vector<std::string> codes;
    for (int i = 0; i < parts; ++i) {
        codes.push_back(sender_->begin("{\"name\":\"t.bin\",\"size\":1048576,\"wireSize\":1048576}"));
        ASSERT_EQ(codes.back().size(), 6u);
    }
    const pid_t pid = sender_->process().pid();
    const long threadsBefore = procStatus(pid, "Threads");
    const long rssBefore = procStatus(pid, "VmRSS");
    std::vector<std::unique_ptr<rawConnection>> trickles;
    for (const std::string& code : codes) {
        auto c = std::make_unique<rawConnection>(sender_->listen());
        ASSERT_TRUE(c->connected());
        ASSERT_FALSE(c->send("PUT /api/upload/" + code + "?offset=0 HTTP/1.1\r\nHost: " + sender_->listen() +
                             "\r\nOrigin: http://" + sender_->listen() +
                             "\r\nContent-Length: 1048576\r\n\r\nx"));
        trickles.push_back(std::move(c));
    }
    // Each part runs on a thread of its own: once they exist, the parts are being copied. (The
    // count before may hold a thread or two of the begins, on their way out.)
    const long running = threadsBefore + parts - 8;
    const auto deadline = std::chrono::steady_clock::now() + transferLimit;
    while (procStatus(pid, "Threads") < running && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(procStatus(pid, "Threads"), running);
    expectHonestTransfer(*sender_, 44);
    const long grownKiB = procStatus(pid, "VmRSS") - rssBefore;
    std::printf("agent memory grew by %ld KiB with %d trickled parts\n", grownKiB, parts);
    // Under AddressSanitizer a thread's allocator cache counts too; 4 MiB per part would be
    // 512 MiB here.
    EXPECT_LT(grownKiB, 160 * 1024);
}

// Entry paths of a megabyte (the most a request header holds) are refused; a path of 4 KiB,
// the most a file system names, still goes into the archive, which downloads whole.
TEST_F(agentAttacks, HugeEntryPathsAreRefused) {
    httpReply begun = sender_->call("POST", "/api/archive", "{\"name\":\"long\",\"size\":4}");
    ASSERT_EQ(begun.status, 201) << begun.body;
    auto reply = boost::json::parse(begun.body);
    const std::string id(reply.at("id").as_string());
    const std::string code(reply.at("code").as_string());
    for (int i = 0; i < 20; ++i) {
        httpReply r = sender_->call(
            "PUT", "/api/archive/" + id + "/entry?path=" + std::to_string(i) + std::string(900000, 'n'), "z");
        ASSERT_EQ(r.status, 400);
        EXPECT_EQ(errorText(r), "invalid archive path");
    }
    const std::string longest(maxArchiveEntryPath, 'p');
    EXPECT_EQ(sender_->call("PUT", "/api/archive/" + id + "/entry?path=" + longest, "abcd").status, 200);
    ASSERT_EQ(sender_->call("POST", "/api/archive/" + id + "/finish").status, 201);

    ASSERT_EQ(receiver_->call("GET", "/api/session/" + code, {}, fromSite()).status, 200);
    httpReply got = receiver_->call("GET", "/api/download/" + code, {}, fromSite());
    ASSERT_EQ(got.status, 200);
    scratchDir dir;
    writeFile(dir.path() / "a.tar", got.body);
    processResult listed = runProcess({"tar", "-tf", dir / "a.tar"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, longest + "\n");
    expectHonestTransfer(*sender_, 45);
}

}  // namespace
}  // namespace moravine::testing
