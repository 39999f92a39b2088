// Terminal transfers across two relays that share one registry in Redis: the sender registers
// through relay A's coordinator and advertises relay A's circuit address; the receiver claims
// through relay B's coordinator and still reaches the sender through relay A.

#include "src/coordinator/redis_registry.hpp"
#include "src/coordinator/stored_transfer.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/transfer_fixture.hpp"
#include "tests/support/wire_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

class SharedRegistryTransfer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relayA_.ready() && relayB_.ready()); }

    // The record that the store holds under `code`.
    transfer storedRecord(const std::string& code) {
        auto value = redis_.command({"GET", redisRegistry::recordKey(code)});
        auto record = stored::decode(code, value.text);
        EXPECT_TRUE(record) << record.err().text();
        return record ? *record : transfer{};
    }

    redisServer redis_;
    relayProcess relayA_{{"--registry", redis_.url()}};
    relayProcess relayB_{{"--registry", redis_.url()}};
    scratchDir dir_;
};

TEST_F(SharedRegistryTransfer, SendThroughRelayAReceiveThroughRelayB) {
    const std::string content = randomBytes((3 << 20) + 17, 5);
    writeFile(dir_ / "notes.bin", content);
    sendProcess sender(relayA_, dir_ / "notes.bin", dir_.path().string(), {"--key", dir_ / "sender.key"});
    ASSERT_EQ(sender.code().size(), 6u);
    // The sender's record carries relay A's circuit address, last.
    transfer record = storedRecord(sender.code());
    ASSERT_FALSE(record.Addresses.empty());
    EXPECT_EQ(record.Addresses.back(), relayA_.address() + "/p2p-circuit/p2p/" + sender.peer());

    const fs::path out = dir_.path() / "out";
    processResult r = runReceive(relayB_, sender.code(), out.string(), dir_.path().string(),
                                 {"--key", dir_ / "receiver.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(out / "notes.bin") == content);
    EXPECT_NE(r.out.find("SHA256=" + sender.sha256() + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(storedRecord(sender.code()).Claimed);

    // Relay A's coordinator knows the code was claimed through relay B.
    r = runReceive(relayA_, sender.code(), (dir_.path() / "again").string(), dir_.path().string(),
                   {"--key", dir_ / "second.key"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLogMessage(r.err), "code has already been claimed");
}

TEST_F(SharedRegistryTransfer, AReceiverClaimingThroughRelayBReachesTheSenderThroughRelayA) {
    // A sender that can only be reached through relay A's circuit.
    wireScript script;
    script.body = randomBytes(1 << 20, 9);
    script.circuitOnly = true;
    wireFixture sender(dir_ / "sender.key", relayA_.coordinator(), relayA_.address(), script);
    ASSERT_EQ(sender.code().size(), 6u);

    const fs::path out = dir_.path() / "relayed";
    processResult r = runReceive(relayB_, sender.code(), out.string(), dir_.path().string(),
                                 {"--key", dir_ / "receiver.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^ROUTE=(Relay|Direct)\n"))) << r.out;
    EXPECT_EQ(readFile(out / "data.bin"), script.body);
    ASSERT_TRUE(sender.waitForServed(1));
    EXPECT_EQ(sender.relayedPeers(), 1) << "the receiver came through relay A";
}

}  // namespace
}  // namespace moravine::testing
