// The --debug flag of the modes: the network stack's diagnostic lines on standard error for
// a real relay, sender and receiver, what they say when a dial fails, and the flag in every
// mode's usage. Without the flag the stack writes nothing (the transfer tests check that a
// successful receive logs nothing at all).

#include "src/files/files.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moravine::testing {
namespace {

std::string peerOf(const std::string& address) {
    return address.substr(address.rfind("/p2p/") + 5);
}

TEST(DebugFlag, EachSideLogsItsConnectionsReservationAndCircuitSteps) {
    relayProcess relay({"--debug"});
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    const std::string content = randomBytes(100'000, 3);
    writeFile(dir / "offer.bin", content);
    sendProcess sender(relay, dir / "offer.bin", dir.path().string(),
                       {"--debug", "--key", dir / "sender.key"});
    ASSERT_EQ(sender.code().size(), 6u);
    const std::string relayId = peerOf(relay.address());

    const std::string senderLog = sender.process().errText();
    EXPECT_NE(senderLog.find(" p2p.security outbound connection with " + relayId), std::string::npos)
        << senderLog;
    EXPECT_NE(senderLog.find(" p2p.relay reservation with " + relayId + " accepted"), std::string::npos)
        << senderLog;
    EXPECT_NE(senderLog.find(" p2p.identify identified " + relayId), std::string::npos) << senderLog;
    const std::string relayLog = relay.errText();
    EXPECT_NE(relayLog.find(" p2p.relay accepted reservation of " + sender.peer()), std::string::npos)
        << relayLog;

    const auto out = dir.path() / "received";
    auto r = runReceive(relay, sender.code(), out.string(), dir.path().string(),
                        {"--debug", "--key", dir / "receiver.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(out / "offer.bin") == content);
    EXPECT_NE(r.err.find(" p2p.host dial " + sender.peer() + " on "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" p2p.security outbound connection with " + sender.peer()), std::string::npos)
        << r.err;
    // The stack's lines go to standard error only: the receiver's result lines are untouched.
    EXPECT_EQ(r.out.find("p2p."), std::string::npos) << r.out;
}

TEST(DebugFlag, NamesTheAddressAndReasonOfAFailedDial) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    writeFile(dir / "offer.bin", "x");
    const std::string relayId = peerOf(relay.address());
    // Nothing listens on this port: the dial is refused.
    const std::string closed = "/ip4/127.0.0.1/tcp/" + std::to_string(freeLoopbackPort());
    auto r = runProcess({moravineBinary(), "send", "--debug", "--file", dir / "offer.bin", "--relay",
                         closed + "/p2p/" + relayId, "--coordinator", relay.coordinator(), "--key",
                         dir / "sender.key"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(" p2p.transport tcp dial " + closed + " failed: Connection refused"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" p2p.host dial " + relayId + " failed: every address failed"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("connect relay: "), std::string::npos) << r.err;
}

TEST(DebugFlag, IsInEveryModesUsage) {
    for (const char* mode : {"relay", "agent", "send", "receive"}) {
        SCOPED_TRACE(mode);
        auto r = runProcess({moravineBinary(), mode, "-h"});
        EXPECT_NE(r.err.find("  -debug\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("network stack's diagnostic lines"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace moravine::testing
