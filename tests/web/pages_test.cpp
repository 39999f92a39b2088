// The reference website (web/) in headless Chromium: a relay serves it with --site-root, two
// agents admit it with --site, and two browser contexts, one per agent, move a file, a
// compressed folder and a live stream from one to the other; then the failures a user meets.
// The checks themselves live in pages.mjs; screenshots land in the build folder's artifacts.

#include "tests/agent/agent_fixture.hpp"
#include "tests/support/browser_script.hpp"
#include "tests/support/transfer_fixture.hpp"
#include "tests/support/wire_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

class websitePages : public ::testing::Test {
protected:
    // One relay and two agents serve every case that leaves them running.
    static void SetUpTestSuite() {
        relay_ = std::make_unique<relayProcess>(
            std::vector<std::string>{"--site-root", std::string(MORAVINE_SOURCE_DIR) + "/web"});
        if (!relay_->ready()) return;
        sender_ = std::make_unique<agentProcess>(*relay_,
                                                 std::vector<std::string>{"--site", relay_->coordinator()});
        receiver_ = std::make_unique<agentProcess>(*relay_,
                                                   std::vector<std::string>{"--site", relay_->coordinator()});
    }
    static void TearDownTestSuite() {
        receiver_.reset();
        sender_.reset();
        relay_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(relay_ && relay_->ready());
        ASSERT_TRUE(sender_ && sender_->ready());
        ASSERT_TRUE(receiver_ && receiver_->ready());
    }

    // Runs one scenario of pages.mjs with the sending agent `from` and the receiving one.
    processResult scenario(const std::string& name, const std::string& from,
                           const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{name, relay_->coordinator(), from, receiver_->listen(),
                                      work_.path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return runBrowserScript("../web/pages.mjs", args);
    }

    static std::unique_ptr<relayProcess> relay_;
    static std::unique_ptr<agentProcess> sender_;
    static std::unique_ptr<agentProcess> receiver_;
    scratchDir work_;
};

std::unique_ptr<relayProcess> websitePages::relay_;
std::unique_ptr<agentProcess> websitePages::sender_;
std::unique_ptr<agentProcess> websitePages::receiver_;

TEST_F(websitePages, sendsAFileFromOneBrowserToAnother) {
    expectBrowserChecksPassed(scenario("file", sender_->listen()));
}

TEST_F(websitePages, sendsACompressedFolderThatUntarsIntoTheSameFiles) {
    expectBrowserChecksPassed(scenario("folder", sender_->listen()));
}

TEST_F(websitePages, streamsALiveFile) {
    expectBrowserChecksPassed(scenario("live", sender_->listen()));
}

TEST_F(websitePages, showsTheAgentsAnswerToAWrongCode) {
    expectBrowserChecksPassed(scenario("wrong-code", sender_->listen()));
}

TEST_F(websitePages, tellsHowToStartAMissingAgentAndFindsItOnceStarted) {
    const std::string address = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    setenv("MORAVINE_ARTIFACTS", browserArtifactsDir().c_str(), 1);
    childProcess script({"node", std::string(MORAVINE_SOURCE_DIR) + "/tests/web/pages.mjs", "no-agent",
                         relay_->coordinator(), address, receiver_->listen(), work_.path().string()},
                        std::string(MORAVINE_SOURCE_DIR) + "/tests/browser");
    ASSERT_TRUE(script.waitForLinePrefix("HINT_SHOWN", std::chrono::seconds(90))) << script.errText();
    childProcess agent(
        {moravineBinary(), "agent", "--relay", relay_->address(), "--coordinator", relay_->coordinator(),
         "--listen", address, "--data", work_ / "late-agent", "--site", relay_->coordinator()},
        work_.path().string());
    ASSERT_TRUE(agent.waitForLinePrefix("PEER=", processStartLimit)) << agent.errText();
    EXPECT_EQ(script.waitForLinePrefix("BROWSER_CHECKS=", transferLimit).value_or("(none)"), "ok")
        << script.errText();
    EXPECT_EQ(script.wait(), 0) << script.errText();
}

TEST_F(websitePages, reportsASenderThatGoesAwayMidway) {
    // A sender of its own, since the scenario kills it.
    agentProcess doomed(*relay_, {"--site", relay_->coordinator()});
    ASSERT_TRUE(doomed.ready());
    expectBrowserChecksPassed(
        scenario("sender-gone", doomed.listen(), {std::to_string(doomed.process().pid())}));
}

TEST_F(websitePages, takesAFolderDroppedOnThePage) {
    expectBrowserChecksPassed(scenario("drop-folder", sender_->listen()));
}

TEST_F(websitePages, sendsAnEmptyFile) {
    expectBrowserChecksPassed(scenario("empty-file", sender_->listen()));
}

TEST_F(websitePages, passesTheAccessibilityAuditOnEveryScreen) {
    expectBrowserChecksPassed(scenario("audit", sender_->listen()));
}

// Random bytes copied in pieces, so a large file never sits in memory whole.
void writeRandomFile(const std::string& path, size_t size) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    std::string piece(size_t{16} << 20, '\0');
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(piece.size(), size - done);
        random.read(piece.data(), static_cast<std::streamsize>(n));
        out.write(piece.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    ASSERT_TRUE(random.good() && out.good()) << path;
}

// The size of the file saved straight to disk: 128 MiB keeps the test to seconds, and
// MORAVINE_LARGE_DOWNLOAD_MIB=1024 runs it at 1 GiB (bench/site_flow.mjs takes 1 GiB through
// the same path every time).
size_t toDiskBytes() {
    const char* mib = std::getenv("MORAVINE_LARGE_DOWNLOAD_MIB");
    const size_t wanted = mib ? std::strtoull(mib, nullptr, 10) : 0;
    return (wanted > 0 ? wanted : 128) << 20;
}

TEST_F(websitePages, savesALargeDownloadStraightToDiskWithTheHeapFlat) {
    const std::string source = work_ / "large-download.bin";
    writeRandomFile(source, toDiskBytes());
    sendProcess sender(*relay_, source, work_.path().string());
    ASSERT_EQ(sender.code().size(), 6u);
    expectBrowserChecksPassed(scenario("to-disk", sender_->listen(), {sender.code(), source}));
}

TEST_F(websitePages, failsTheDownloadOfASenderWhoseDigestDoesNotMatch) {
    wireScript lying;
    lying.body = randomBytes(3 << 20, 41);
    lying.completionSha256 = std::string(64, 'a');
    wireFixture sender(work_ / "liar.key", relay_->coordinator(), relay_->address(), lying);
    ASSERT_EQ(sender.code().size(), 6u);
    expectBrowserChecksPassed(scenario("lying-sender", sender_->listen(), {sender.code()}));
}

}  // namespace
}  // namespace moravine::testing
