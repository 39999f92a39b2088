// The relay mode over minutes: the real executable relays a connection between two hosts in
// this process, and the connection outlives the limits other circuit relays put on one
// (2 minutes, 128 KiB). Labelled "long" (suite name ...Long).

#include "p2p/blocking/host_builder.hpp"
#include "p2p/blocking/relay_host.hpp"
#include "tests/peer/peer_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace moravine {
namespace {

using namespace testing;
using p2p::testing::echo;
using p2p::testing::pattern;
using p2p::testing::readFull;
using clock = std::chrono::steady_clock;

constexpr std::string_view echoProtocol = "/test/long-echo/1.0.0";

// A host on 127.0.0.1 with the relay client and nothing that could add a direct connection
// beside the relayed one (no hole punching, no port mapping).
std::shared_ptr<p2p::host> makeRelayClientHost() {
    p2p::hostOptions options(p2p::privateKey::generateEd25519().value());
    options.listenAddresses = {p2p::testing::loopbackTcp()};
    options.enableQuic = false;
    options.enableRelayClient = true;
    return p2p::testing::makeHost(std::move(options));
}

// Sends `size` bytes on the stream and expects them back.
void expectEcho(p2p::blockingStream& stream, size_t size, uint8_t seed) {
    auto sent = pattern(size, seed);
    ASSERT_FALSE(stream.write(sent));
    std::vector<uint8_t> back(size);
    auto ec = readFull(stream, back);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(back, sent);
}

TEST(RelayModeLong, ARelayedConnectionOutlastsTwoMinutesAndCarriesMoreThan128KiB) {
    constexpr auto span = 2min + 10s;
    constexpr auto keepAliveEvery = 10s;
    constexpr size_t bulk = 160 * 1024;  // each way, at the start
    constexpr size_t keepAlive = 4 * 1024;

    tempFolder folder;
    childProcess relay({moravineBinary(), "relay", "--tcp", "0", "--udp", "0", "--http", "127.0.0.1:0",
                        "--key", (folder.path() / "relay.key").string()});
    std::optional<std::string> relayAddress;
    while (auto line = relay.readLine()) {
        if (line->starts_with("RELAY_ADDR=/ip4/127.0.0.1/tcp/")) relayAddress = line->substr(11);
        if (line->starts_with("COORDINATOR=")) break;
    }
    ASSERT_TRUE(relayAddress) << "stderr: " << relay.errText();
    auto full = p2p::multiaddr::fromString(*relayAddress).value();
    auto relayParts = full.splitPeerId();
    ASSERT_TRUE(relayParts.peer);

    auto callee = makeRelayClientHost();
    auto caller = makeRelayClientHost();
    ASSERT_TRUE(callee && caller);
    std::atomic<bool> allRelayed = true;
    callee->setStreamHandler(std::string(echoProtocol), [&](p2p::blockingStream s) {
        if (!s.connection().isRelayed()) allRelayed = false;
        echo(std::move(s));
    });
    auto reserved = p2p::relay::reserve(*callee, callee->relayClient(), *relayParts.peer,
                                        {relayParts.transport}, safetyTimeout);
    ASSERT_TRUE(reserved) << reserved.error().message();

    auto circuit =
        full.encapsulate(p2p::multiaddr::fromString("/p2p-circuit/p2p/" + callee->id().toString()).value());
    auto ec = caller->connect(callee->id(), {circuit}, safetyTimeout);
    ASSERT_FALSE(ec) << ec.message();
    auto connections = caller->connectionsToPeer(callee->id());
    ASSERT_EQ(connections.size(), 1u);
    ASSERT_TRUE(connections[0].isRelayed()) << connections[0].remoteAddress.toString();
    const uint64_t relayed = connections[0].id;

    auto first = caller->newStream(callee->id(), {std::string(echoProtocol)});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->connection().id, relayed);
    expectEcho(*first, bulk, 1);

    // Keep the stream busy now and then across the span, as a slow transfer would.
    auto start = clock::now();
    uint8_t seed = 2;
    for (auto next = start + keepAliveEvery; next < start + span; next += keepAliveEvery) {
        std::this_thread::sleep_until(next);
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(next - start).count()) +
                     " s in");
        ASSERT_NO_FATAL_FAILURE(expectEcho(*first, keepAlive, seed++));
    }
    std::this_thread::sleep_until(start + span);

    // The same relayed connection still carries the old stream and a new one.
    connections = caller->connectionsToPeer(callee->id());
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].id, relayed);
    EXPECT_TRUE(connections[0].isRelayed());
    ASSERT_NO_FATAL_FAILURE(expectEcho(*first, keepAlive, seed++));
    auto last = caller->newStream(callee->id(), {std::string(echoProtocol)});
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(last->connection().id, relayed);
    ASSERT_NO_FATAL_FAILURE(expectEcho(*last, keepAlive, seed++));
    EXPECT_FALSE(first->closeWrite());
    EXPECT_FALSE(last->closeWrite());
    EXPECT_TRUE(allRelayed);
}

}  // namespace
}  // namespace moravine
