// Stopping an agent in the middle of its work: an agent built in the test process, serving
// its API on a real socket, with a real relay and coordinator beside it.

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

TEST(AgentClose, APartBlockedInALivePipeReturnsAndCacheFilesGo) {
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
        httpReply r = httpRequest(address, "POST", "/api/upload", json);
        EXPECT_EQ(r.status, 201) << r.body;
        return std::string(boost::json::parse(r.body).at("code").as_string());
    };

    const std::string cached = begin("{\"name\":\"c.bin\",\"size\":4,\"wireSize\":4,\"segments\":2}");
    EXPECT_EQ(httpRequest(address, "PUT", "/api/upload/" + cached + "?offset=0", "ab").status, 200);
    EXPECT_TRUE(fs::exists(data / "uploads" / (cached + ".wire")));

    const std::string content = randomBytes(64 << 20, 21);
    const std::string live =
        begin("{\"name\":\"l.bin\",\"size\":67108864,\"wireSize\":67108864,\"live\":true}");
    transfer record = claimCode(relay.coordinator(), live);
    testReceiver receiver(dir.path() / "r.key");
    ASSERT_TRUE(receiver.connect(record));
    auto stream = receiver.rawStream();
    ASSERT_TRUE(stream);
    ASSERT_FALSE(wire::writeFrame(*stream, wire::streamRequest{record.Capability, live}));
    wire::streamResponse response;
    ASSERT_FALSE(wire::readFrame(*stream, response));
    ASSERT_TRUE(response.OK);

    auto part = std::async(std::launch::async, [&] {
        return httpRequest(address, "PUT", "/api/upload/" + live + "?offset=0", content, {}, transferLimit);
    });
    // Bytes arrive, then the receiver stops reading: the part stays blocked in the pipe.
    uint8_t some[4096];
    ASSERT_FALSE(readFull(*stream, some));

    agent->close();
    httpReply r = part.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorText(r), "agent stopped");
    EXPECT_FALSE(fs::exists(data / "uploads" / (cached + ".wire")));
    EXPECT_TRUE(fs::is_empty(data / "uploads"));
    EXPECT_TRUE(fs::exists(data / "device.key")) << "the identity survives a stop";
    server.shutdown();
}

}  // namespace
}  // namespace moravine::testing
