// Two `moravine relay` processes sharing one registry in a real redis-server: a code created
// through one coordinator is claimed and finalized through the other, exactly one of many
// concurrent claimers over both wins, Redis expires codes for both, and while Redis is down
// both coordinators answer 503 and both relays keep relaying.

#include "src/coordinator/client.hpp"
#include "src/coordinator/redis_registry.hpp"
#include "src/peer/peer_host.hpp"
#include "src/peer/routes.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace moravine::testing {
namespace {

using namespace std::chrono_literals;

const std::string peer = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
const std::string digest(64, 'a');

class SharedRegistry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(a_.ready() && b_.ready()); }

    static std::string hostPort(const relayProcess& relay) {
        return relay.coordinator().substr(std::string_view("http://").size());
    }

    transfer create(const relayProcess& relay) {
        transferCreate req{peer, {"/ip4/203.0.113.7/tcp/4001"}, "f.bin", 5, "", "", 0};
        transfer t;
        auto err = postJSON(context::background(), relay.coordinator() + "/v1/transfers", req, t);
        EXPECT_FALSE(err) << err.text();
        return t;
    }

    result<transfer> claim(const relayProcess& relay, const std::string& code) {
        transfer t;
        const std::map<std::string, std::string> none;
        if (auto err = postJSON(context::background(),
                                relay.coordinator() + "/v1/transfers/" + code + "/claim", none, t))
            return err;
        return t;
    }

    result<transfer> finalize(const relayProcess& relay, const transfer& created, int64_t size) {
        transfer t;
        transferFinalize body{created.Capability, digest, size};
        if (auto err = postJSON(context::background(),
                                relay.coordinator() + "/v1/transfers/" + created.Code + "/finalize", body, t))
            return err;
        return t;
    }

    redisServer redis_;
    relayProcess a_{{"--registry", redis_.url()}};
    relayProcess b_{{"--registry", redis_.url()}};
};

TEST_F(SharedRegistry, CreateOnOneCoordinatorClaimAndFinalizeOnEither) {
    transfer created = create(a_);
    ASSERT_EQ(created.Code.size(), 6u);

    auto claimed = claim(b_, created.Code);
    ASSERT_TRUE(claimed) << claimed.err().text();
    EXPECT_EQ(json::encode(*claimed), json::encode([&] {
                  transfer t = created;
                  t.Claimed = true;
                  return t;
              }()));
    EXPECT_EQ(claim(a_, created.Code).err().text(), "code has already been claimed");
    EXPECT_EQ(claim(b_, created.Code).err().text(), "code has already been claimed");

    auto viaB = finalize(b_, created, 11);
    ASSERT_TRUE(viaB) << viaB.err().text();
    EXPECT_TRUE(viaB->Ready && viaB->Claimed);
    EXPECT_EQ(viaB->Size, 11);
    auto viaA = finalize(a_, created, 12);
    ASSERT_TRUE(viaA) << viaA.err().text();
    EXPECT_EQ(viaA->Size, 12);
    EXPECT_EQ(viaA->ExpiresAt, created.ExpiresAt);

    transfer wrong = created;
    wrong.Capability = std::string(64, '0');
    // A wrong capability reads as an unknown code, so that finalizing finds no live codes.
    EXPECT_EQ(finalize(b_, wrong, 1).err().text(), "code not found or expired");
    EXPECT_EQ(claim(a_, "000000").err().text(), "code not found or expired");
    // Nothing went to either relay's log.
    EXPECT_EQ(a_.errText(), "");
    EXPECT_EQ(b_.errText(), "");
}

TEST_F(SharedRegistry, FiftyConcurrentClaimsOverBothRelaysHaveOneWinner) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        transfer created = create(round % 2 ? b_ : a_);
        std::atomic<int> wins{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> claimers;
        for (int i = 0; i < 50; ++i) {
            claimers.emplace_back([&, i] {
                auto t = claim(i % 2 ? a_ : b_, created.Code);
                if (t) {
                    EXPECT_EQ(t->Capability, created.Capability);
                    ++wins;
                } else if (t.err().text() == "code has already been claimed") {
                    ++refused;
                }
            });
        }
        for (auto& t : claimers) t.join();
        EXPECT_EQ(wins, 1);
        EXPECT_EQ(refused, 49);
    }
}

TEST_F(SharedRegistry, RedisExpiresCodesForEveryRelay) {
    transfer created = create(a_);
    const std::string key = redisRegistry::recordKey(created.Code);
    const long long ttl = redis_.command({"TTL", key}).integer;
    EXPECT_GT(ttl, 1790);
    EXPECT_LE(ttl, 1800);
    // Thirty minutes pass for this key.
    redis_.command({"PEXPIRE", key, "1"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (redis_.command({"EXISTS", key}).integer != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);  // Redis's own clock decides; the test can only watch it
    EXPECT_EQ(claim(b_, created.Code).err().text(), "code not found or expired");
    EXPECT_EQ(finalize(a_, created, 1).err().text(), "code not found or expired");
}

TEST_F(SharedRegistry, WithRedisDownCoordinatorsAnswer503AndRelaysKeepRelaying) {
    transfer before = create(a_);
    redis_.stop();

    for (relayProcess* relay : {&a_, &b_}) {
        const std::string address = hostPort(*relay);
        httpReply claimed = httpRequest(address, "POST", "/v1/transfers/" + before.Code + "/claim", "{}");
        EXPECT_EQ(claimed.status, 503);
        EXPECT_EQ(claimed.body, "{\"error\":\"transfer registry unavailable\"}\n");
        httpReply created =
            httpRequest(address, "POST", "/v1/transfers",
                        R"({"peerId":")" + peer + R"(","addresses":["/a"],"name":"f","size":1})");
        EXPECT_EQ(created.status, 503);
        EXPECT_EQ(created.body, "{\"error\":\"transfer registry unavailable\"}\n");
        httpReply finalized = httpRequest(
            address, "POST", "/v1/transfers/" + before.Code + "/finalize",
            R"({"capability":")" + before.Capability + R"(","sha256":")" + digest + R"(","size":1})");
        EXPECT_EQ(finalized.status, 503);
        // Requests the store plays no part in are answered as ever.
        EXPECT_EQ(httpRequest(address, "GET", "/health").status, 200);
        EXPECT_EQ(httpRequest(address, "POST", "/v1/transfers/1/claim", "{}").status, 400);
    }

    // The relays still relay: a peer reserves a slot on each, as senders do.
    scratchDir dir;
    auto host = newPeerHost(dir / "peer.key");
    ASSERT_TRUE(host) << host.err().text();
    for (relayProcess* relay : {&a_, &b_}) {
        auto reserved = connectRelay(context::background(), **host, relay->address(), true);
        EXPECT_TRUE(reserved) << reserved.err().text();
    }
    (*host)->close();

    ASSERT_TRUE(redis_.start());
    // Each coordinator serves again once it next reaches Redis (it waits a quarter of a second
    // after a refused connection before it dials again).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    transferCreate req{peer, {"/ip4/203.0.113.7/tcp/4001"}, "f.bin", 5, "", "", 0};
    transfer again;
    while (postJSON(context::background(), a_.coordinator() + "/v1/transfers", req, again) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(again.Code.size(), 6u);
    result<transfer> claimed = error("not tried");
    while (!(claimed = claim(b_, again.Code)) && claimed.err().text() == "transfer registry unavailable" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(claimed) << claimed.err().text();
    // Redis kept nothing across its restart here (no persistence): the earlier code is gone.
    EXPECT_EQ(claim(a_, before.Code).err().text(), "code not found or expired");

    // Each relay logged the outage once and the recovery once.
    const std::string store = "redis 127.0.0.1:" + std::to_string(redis_.port()) + "/0";
    for (relayProcess* relay : {&a_, &b_}) {
        const std::string log = relay->errText();
        EXPECT_EQ(countOf(log, "registry: " + store + " unavailable: "), 1) << log;
        EXPECT_EQ(countOf(log, "registry: " + store + " available again"), 1) << log;
    }
}

TEST(SharedRegistryFlags, ARegistryThatIsNotARedisURLStopsTheRelay) {
    scratchDir dir;
    processResult r =
        runProcess({moravineBinary(), "relay", "--tcp", "0", "--udp", "0", "--http",
                    "127.0.0.1:" + std::to_string(freeLoopbackPort()), "--registry", "http://127.0.0.1:6379"},
                   std::chrono::seconds(30), dir.path().string());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLogMessage(r.err), "--registry must be redis://HOST:PORT/DB");
    EXPECT_EQ(r.out, "");
}

// The password may stay off the command line, where every local user could read it.
TEST(SharedRegistryFlags, ThePasswordComesFromTheEnvironment) {
    redisServer redis;
    redis.command({"CONFIG", "SET", "requirepass", "s3cret"});
    const transferCreate req{peer, {"/ip4/203.0.113.7/tcp/4001"}, "f.bin", 5, "", "", 0};

    setenv("MORAVINE_REGISTRY_PASSWORD", "s3cret", 1);
    relayProcess withPassword({"--registry", redis.url()});
    unsetenv("MORAVINE_REGISTRY_PASSWORD");
    ASSERT_TRUE(withPassword.ready());
    transfer created;
    auto err = postJSON(context::background(), withPassword.coordinator() + "/v1/transfers", req, created);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(created.Code.size(), 6u);

    relayProcess without({"--registry", redis.url()});
    transfer refused;
    EXPECT_TRUE(!without.ready() ||
                postJSON(context::background(), without.coordinator() + "/v1/transfers", req, refused));
}

}  // namespace
}  // namespace moravine::testing
