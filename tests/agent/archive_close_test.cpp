// Stopping an agent while selection archives are being built: a live entry blocked on its
// missing receiver returns with "agent stopped", and the cache file of an unfinished archive
// goes. The agent runs in the test process, serving its API on a real socket.

#include "tests/agent/in_process_agent.hpp"

#include <gtest/gtest.h>

#include <future>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

TEST(ArchiveClose, LiveEntryReturnsAndCacheFilesGo) {
    inProcessAgent in;
    ASSERT_TRUE(in.ready());
    const fs::path data = in.dataDir();
    auto begin = [&](const std::string& json) { return in.begin("/api/archive", json, "id"); };

    const std::string cached = begin("{\"name\":\"c\",\"size\":2,\"compress\":true}");
    EXPECT_EQ(in.call("PUT", "/api/archive/" + cached + "/entry?path=a", "ab").status, 200);
    const fs::path cacheFile = data / "archives" / (cached + ".wire");
    EXPECT_TRUE(fs::exists(cacheFile));

    const std::string live = begin("{\"name\":\"l\",\"size\":2,\"live\":true}");
    auto blocked = std::async(std::launch::async, [&] {
        return in.call("PUT", "/api/archive/" + live + "/entry?path=b", "cd", {}, transferLimit);
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "a live entry completed without a receiver";

    in.agent->close();
    ASSERT_EQ(blocked.wait_for(transferLimit), std::future_status::ready);
    httpReply r = blocked.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorText(r), "agent stopped");
    EXPECT_FALSE(fs::exists(cacheFile));
    // Closed archives refuse further entries.
    httpReply late = in.call("PUT", "/api/archive/" + cached + "/entry?path=z", "x");
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(errorText(late), "archive is already finished");
}

}  // namespace
}  // namespace moravine::testing
