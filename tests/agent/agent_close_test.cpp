// Stopping an agent in the middle of its work: an agent built in the test process, serving
// its API on a real socket, with a real relay and coordinator beside it.

#include "tests/agent/in_process_agent.hpp"

#include <gtest/gtest.h>

#include <future>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

TEST(AgentClose, APartBlockedInALivePipeReturnsAndCacheFilesGo) {
    inProcessAgent in;
    ASSERT_TRUE(in.ready());
    const fs::path data = in.dataDir();
    relayProcess& relay = in.relay;
    scratchDir dir;
    auto begin = [&](const std::string& json) { return in.begin("/api/upload", json, "code"); };

    const std::string cached = begin("{\"name\":\"c.bin\",\"size\":4,\"wireSize\":4,\"segments\":2}");
    EXPECT_EQ(in.call("PUT", "/api/upload/" + cached + "?offset=0", "ab").status, 200);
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
        return in.call("PUT", "/api/upload/" + live + "?offset=0", content, {}, transferLimit);
    });
    // Bytes arrive, then the receiver stops reading: the part stays blocked in the pipe.
    uint8_t some[4096];
    ASSERT_FALSE(readFull(*stream, some));

    in.agent->close();
    httpReply r = part.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorText(r), "agent stopped");
    EXPECT_FALSE(fs::exists(data / "uploads" / (cached + ".wire")));
    EXPECT_TRUE(fs::is_empty(data / "uploads"));
    EXPECT_TRUE(fs::exists(data / "device.key")) << "the identity survives a stop";
}

}  // namespace
}  // namespace moravine::testing
