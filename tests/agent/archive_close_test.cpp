// Stopping an agent while selection archives are being built: a live entry blocked on its
// missing receiver returns with "agent stopped", and the cache file of an unfinished archive
// goes. The agent runs in the test process, serving its API on a real socket.

#include "p2p/host/host.hpp"
#include "src/agent/local_agent.hpp"
#include "src/agent/website_bridge.hpp"
#include "src/util/http/server.hpp"
#include "tests/agent/agent_fixture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

TEST(ArchiveClose, LiveEntryReturnsAndCacheFilesGo) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    const fs::path data = dir.path() / "data";
    auto built =
        newLocalAgent(context::background(), relay.address(), relay.coordinator(), data, data / "device.key");
    ASSERT_TRUE(built) << built.err().text();
    std::shared_ptr<localAgent> agent = *built;
    http::server server(websiteBridge(agent->handler(), "", ""));
    ASSERT_FALSE(server.listen("127.0.0.1:0"));
    server.start();
    const std::string address = server.address();
    auto begin = [&](const std::string& json) {
        httpReply r = httpRequest(address, "POST", "/api/archive", json);
        EXPECT_EQ(r.status, 201) << r.body;
        return std::string(boost::json::parse(r.body).at("id").as_string());
    };

    const std::string cached = begin("{\"name\":\"c\",\"size\":2,\"compress\":true}");
    EXPECT_EQ(httpRequest(address, "PUT", "/api/archive/" + cached + "/entry?path=a", "ab").status, 200);
    const fs::path cacheFile = data / "archives" / (cached + ".wire");
    EXPECT_TRUE(fs::exists(cacheFile));

    const std::string live = begin("{\"name\":\"l\",\"size\":2,\"live\":true}");
    auto blocked = std::async(std::launch::async, [&] {
        return httpRequest(address, "PUT", "/api/archive/" + live + "/entry?path=b", "cd", {}, transferLimit);
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "a live entry completed without a receiver";

    agent->close();
    ASSERT_EQ(blocked.wait_for(transferLimit), std::future_status::ready);
    httpReply r = blocked.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorText(r), "agent stopped");
    EXPECT_FALSE(fs::exists(cacheFile));
    // Closed archives refuse further entries.
    httpReply late = httpRequest(address, "PUT", "/api/archive/" + cached + "/entry?path=z", "x");
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(errorText(late), "archive is already finished");
    server.shutdown();
}

}  // namespace
}  // namespace moravine::testing
