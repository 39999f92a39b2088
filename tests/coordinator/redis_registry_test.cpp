// What only the Redis registry has: its stored layout, its URL, Redis's own expiry, a store
// that goes away and comes back, a full store, and one claim budget across relays. The rules
// it shares with the memory registry run against both in registry_test and service_test.

#include "src/coordinator/redis_registry.hpp"

#include "src/coordinator/redis_attempt_limiter.hpp"
#include "src/coordinator/redis_client.hpp"
#include "src/coordinator/stored_transfer.hpp"
#include "tests/support/redis_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <thread>

namespace moravine {
namespace {

using namespace std::chrono_literals;
using testing::redisServer;
using testing::sharedRedis;

// Create parses the peer ID, so this has to be a well-formed one.
const std::string peer = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
const std::vector<std::string> addrs = {"/ip4/127.0.0.1/tcp/4001", "/ip4/1.2.3.4/tcp/1/p2p-circuit"};
// Finalize wants exactly 64 characters and does not look at what they are.
const std::string digest(64, 'f');

// A record that strains the encoding: quotes, angle brackets, a newline and UTF-8 in its strings,
// and a negative original size. Its expiry is 1800 seconds after its creation. The digest and both
// flags keep their initial values for the cases to change.
transfer sampleRecord() {
    transfer t;
    t.Code = "004217";
    t.PeerID = peer;
    t.Addresses = {"/ip4/1.2.3.4/tcp/1", "a \"quoted\" <address>\n"};
    t.Name = "r\xc3\xa9sum\xc3\xa9.pdf";
    t.Size = 1234;
    t.Encoding = "gzip";
    t.OriginalSize = -5;
    t.Capability = std::string(64, 'c');
    t.CreatedAt = 1'700'000'000;
    t.ExpiresAt = 1'700'001'800;
    return t;
}

TEST(StoredTransfer, RoundTrips) {
    struct caseT {
        const char* name;
        void (*change)(transfer&);
    };
    const caseT cases[] = {
        {"as created", [](transfer&) {}},
        {"claimed", [](transfer& t) { t.Claimed = true; }},
        {"digest of any bytes",
         [](transfer& t) {
             // The explicit length 4 keeps the NUL, at which a plain C string would end. 60 spaces
             // and these 4 bytes fill the 64 exactly.
             t.SHA256 = std::string(60, ' ') + std::string("\n\0 1", 4);
             t.SHA256.resize(64, '\n');
             t.Ready = true;
         }},
        {"largest size", [](transfer& t) { t.Size = std::numeric_limits<int64_t>::max(); }},
        {"smallest original size", [](transfer& t) { t.OriginalSize = std::numeric_limits<int64_t>::min(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transfer t = sampleRecord();
        c.change(t);
        std::string value = stored::encode(t);
        // The flag and the capability are also read at their fixed offsets, because an encode and
        // a decode that moved a field together would still agree with each other.
        EXPECT_EQ(value[stored::claimedAt], t.Claimed ? '1' : '0');
        EXPECT_EQ(value.substr(stored::capabilityAt, stored::capabilityBytes), t.Capability);
        auto back = stored::decode(t.Code, value);
        ASSERT_TRUE(back) << back.err().text();
        EXPECT_EQ(json::encode(*back), json::encode(t));
        // Compared byte for byte as well, so that the check does not rest on how JSON writes
        // control characters.
        EXPECT_EQ(back->SHA256, t.SHA256);
    }
}

TEST(StoredTransfer, MalformedValuesAreRefused) {
    const std::string good = stored::encode(sampleRecord());
    // Changes one byte and keeps the length, so a case fails for its bad field and not for a
    // shifted layout.
    auto with = [&](size_t at, char c) {
        std::string v = good;
        v[at] = c;
        return v;
    };
    struct caseT {
        const char* name;
        std::string value;
    };
    // The bad byte in the size is its last one: a parser that stops at the first non-digit and
    // keeps what it has would let it through. The blank expiry keeps its full width for the same
    // reason, so that the fields after it stay in place. The header-only value has every fixed
    // field and lacks just the JSON.
    const caseT cases[] = {
        {"empty", ""},
        {"header only", good.substr(0, stored::detailsAt)},
        {"claimed flag", with(stored::claimedAt, 'x')},
        {"ready flag", with(stored::readyAt, '2')},
        {"size not a number", with(stored::sizeAt + stored::numberBytes - 1, 'x')},
        {"blank expiry", good.substr(0, stored::expiresAtAt) + std::string(stored::numberBytes, ' ') +
                             good.substr(stored::capabilityAt)},
        {"details not JSON", good.substr(0, stored::detailsAt) + "{"},
        {"details with text after them", good + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(stored::decode("004217", c.value));
    }
}

TEST(RedisAddress, Parses) {
    struct caseT {
        const char* url;
        bool valid;
        std::string host;
        int port;
        int db;
        std::string user;
        std::string password;
    };
    // A URL without a port or database gets 6379 and 0. The credentials end at the last @, so
    // relay:p@ss@h gives the password p@ss and the host h. Brackets around an IPv6 host are
    // removed, and one left open is an error. Ports 0 and 65536 lie just outside the accepted
    // range.
    const caseT cases[] = {
        {"redis://127.0.0.1:6380/2", true, "127.0.0.1", 6380, 2, "", ""},
        {"redis://cache.internal", true, "cache.internal", 6379, 0, "", ""},
        {"redis://cache.internal/", true, "cache.internal", 6379, 0, "", ""},
        {"redis://[::1]:7000/1", true, "::1", 7000, 1, "", ""},
        {"redis://:secret@h:1/0", true, "h", 1, 0, "", "secret"},
        {"redis://relay:p@ss@h/3", true, "h", 6379, 3, "relay", "p@ss"},
        {"http://h:6379/0", false, "", 0, 0, "", ""},
        {"redis://", false, "", 0, 0, "", ""},
        {"redis://h:/0", false, "", 0, 0, "", ""},
        {"redis://h:0/0", false, "", 0, 0, "", ""},
        {"redis://h:65536/0", false, "", 0, 0, "", ""},
        {"redis://h:6379/x", false, "", 0, 0, "", ""},
        {"redis://[::1/0", false, "", 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto a = redisAddress::parse(c.url);
        // Stops the test on a mismatch, so the fields below are read only from an address that
        // parsed.
        ASSERT_EQ(bool(a), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->db, c.db);
        EXPECT_EQ(a->user, c.user);
        EXPECT_EQ(a->password, c.password);
    }
    // The displayed form goes into error texts, so it must leave the password out.
    EXPECT_EQ(redisAddress::parse("redis://:secret@h:1/4")->display(), "h:1/4");
}

TEST(RedisRegistry, EachCodeIsOneKeyThatRedisExpiresAfterThirtyMinutes) {
    auto& server = sharedRedis();
    redisRegistry reg(server.client());
    auto created = reg.create(peer, addrs, "f", 1, "", "", 0);
    ASSERT_TRUE(created) << created.err().text();
    const std::string key = redisRegistry::recordKey(created->Code);
    EXPECT_EQ(key, "moravine:transfer:" + created->Code);
    // Asks the server itself, past the registry. Redis answers -2 for a missing key and -1 for a
    // key without expiry, so the lower bounds below catch both.
    auto ttl = [&] { return server.command({"TTL", key}).integer; };
    // Ten seconds of slack for a slow run.
    EXPECT_GT(ttl(), 1790);
    EXPECT_LE(ttl(), 1800);

    // Claiming and finalizing keep the key's expiry.
    ASSERT_TRUE(reg.claim(created->Code));
    ASSERT_TRUE(reg.finalize(created->Code, created->Capability, digest, 7));
    // A plain SET in Redis drops the expiry of the key it overwrites. An update that forgot to
    // keep it would show up here as -1.
    EXPECT_GT(ttl(), 1790);

    // When Redis expires the key, the code is gone for every operation.
    server.command({"PEXPIRE", key, "1"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.command({"EXISTS", key}).integer != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);  // Redis's own clock decides; the test can only watch it
    // An expired code gets the same answer as one that never existed.
    EXPECT_EQ(reg.claim(created->Code).err().text(), "code not found or expired");
    EXPECT_EQ(reg.finalize(created->Code, created->Capability, digest, 7).err().text(),
              "code not found or expired");
}

TEST(RedisRegistry, ScriptsSurviveAFlushedScriptCache) {
    auto& server = sharedRedis();
    redisRegistry reg(server.client());
    auto created = reg.create(peer, addrs, "f", 1, "", "", 0);
    ASSERT_TRUE(created);
    // As after a restart of Redis: the scripts are sent again in full.
    server.command({"SCRIPT", "FLUSH"});
    EXPECT_TRUE(reg.claim(created->Code));
    // Flushed a second time so that create meets an empty cache too, whatever the claim before it
    // sent again.
    server.command({"SCRIPT", "FLUSH"});
    EXPECT_TRUE(reg.create(peer, addrs, "f", 1, "", "", 0));
}

TEST(RedisRegistry, TwoRelaysShareOneClaimBudget) {
    auto& server = sharedRedis();
    // Three charges use up a client's budget, and the hour is long enough that none is forgotten
    // while the test runs.
    const attemptLimits limits{3, std::chrono::hours(1), 100};
    redisAttemptLimiter relayA(server.client(), limits);
    // This limiter has a client of its own for the same server, so the two can agree only through
    // what is stored in Redis.
    redisAttemptLimiter relayB(std::make_shared<redisClient>(*redisAddress::parse(server.url())), limits);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(*relayA.allowed("198.51.100.1"));
        // Charge returns an error, so false means it was counted. The charges go to B, A and B:
        // neither relay has seen three by itself, yet both must refuse afterwards.
        ASSERT_FALSE((i % 2 ? relayA : relayB).charge("198.51.100.1"));
    }
    EXPECT_FALSE(*relayA.allowed("198.51.100.1"));
    EXPECT_FALSE(*relayB.allowed("198.51.100.1"));
    EXPECT_TRUE(*relayB.allowed("198.51.100.2"));
}

TEST(RedisRegistry, ClientsBeyondTheTableShareOneBucket) {
    auto& server = sharedRedis();
    // Two charges per client and room for two clients.
    redisAttemptLimiter limiter(server.client(), {2, std::chrono::hours(1), 2});
    for (const char* c : {"a", "b"}) ASSERT_FALSE(limiter.charge(c));
    // The table is full: newcomers are counted together.
    ASSERT_FALSE(limiter.charge("c"));
    ASSERT_FALSE(limiter.charge("d"));
    // The charges of c and d add up to two in the shared bucket, so e is refused without a charge
    // of its own. Client a has a bucket to itself with one charge of two and is still allowed.
    EXPECT_FALSE(*limiter.allowed("e"));
    EXPECT_TRUE(*limiter.allowed("a"));
}

TEST(RedisRegistry, AFullStoreIsBusy) {
    auto& server = sharedRedis();
    redisRegistry reg(server.client());
    auto created = reg.create(peer, addrs, "f", 1, "", "", 0);
    ASSERT_TRUE(created);
    // Redis at its memory limit (noeviction, the default policy) refuses new codes, but lets
    // the transfers it holds be claimed and finalized.
    server.command({"CONFIG", "SET", "maxmemory", "1"});
    // The results are only collected here and checked once the limit is lifted. A failed ASSERT
    // leaves the test at once and would leave the shared server full for the tests after it.
    auto refused = reg.create(peer, addrs, "f", 1, "", "", 0);
    auto claimed = reg.claim(created->Code);
    auto finalized = reg.finalize(created->Code, created->Capability, digest, 3);
    redisAttemptLimiter limiter(server.client());
    auto charged = limiter.charge("198.51.100.1");
    // Zero means no memory limit.
    server.command({"CONFIG", "SET", "maxmemory", "0"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.err().text(), "coordinator is busy");
    EXPECT_TRUE(claimed) << claimed.err().text();
    EXPECT_TRUE(finalized) << finalized.err().text();
    // Failed claims go on being counted while the store is full; otherwise the budget would stop
    // working just then.
    EXPECT_FALSE(charged) << charged.text();
    EXPECT_TRUE(reg.create(peer, addrs, "f", 1, "", "", 0));

    // The cap on live codes holds for the whole deployment.
    server.command({"FLUSHALL"});
    // The codes made earlier in this test would count towards the cap of two, hence the flush. The
    // empty braces keep the default clock and code source.
    redisRegistry small(server.client(), {}, {}, {2});
    EXPECT_TRUE(small.create(peer, addrs, "f", 1, "", "", 0));
    EXPECT_TRUE(small.create(peer, addrs, "f", 1, "", "", 0));
    EXPECT_EQ(small.create(peer, addrs, "f", 1, "", "", 0).err().text(), "coordinator is busy");
}

TEST(RedisRegistry, AnUnreachableStoreFailsFastAndRecovers) {
    // A server of its own, since stopping the shared one would break the other tests.
    redisServer server;
    auto client = server.client();
    redisRegistry reg(client);
    redisAttemptLimiter limiter(client);
    auto created = reg.create(peer, addrs, "f", 1, "", "", 0);
    ASSERT_TRUE(created);

    server.stop();
    const auto started = std::chrono::steady_clock::now();
    // These are 80 operations in all. A wait of only a tenth of a second in each would take 8
    // seconds and miss the bound below.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(reg.create(peer, addrs, "f", 1, "", "", 0).err().text(), "transfer registry unavailable");
        EXPECT_EQ(reg.claim(created->Code).err().text(), "transfer registry unavailable");
        EXPECT_EQ(reg.finalize(created->Code, created->Capability, digest, 1).err().text(),
                  "transfer registry unavailable");
        // The limiter reports the failure and does not answer yes or no in its place.
        EXPECT_EQ(limiter.allowed("x").err().text(), "transfer registry unavailable");
    }
    // A refused connection fails at once; no operation waits out a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Validation needs no store.
    EXPECT_EQ(reg.create("", addrs, "f", 1, "", "", 0).err().text(), "missing transfer metadata");

    // The registry and its client are the ones from before the stop: they have to reconnect by
    // themselves.
    ASSERT_TRUE(server.start());
    // The restarted server is empty (no persistence); the registry serves again once the short
    // pause after a failed connection has passed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    result<transfer> again = error("not tried");
    // Each try overwrites the result, so after the deadline the assertion below can print the last
    // error.
    while (!(again = reg.create(peer, addrs, "f", 1, "", "", 0)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(again) << again.err().text();
    EXPECT_TRUE(reg.claim(again->Code));
}

}  // namespace
}  // namespace moravine

namespace moravine {
namespace {

// A server whose every reply announces an array of a billion elements and then stays silent.
class hugeArrayServer {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
    // socket is already listening when the thread starts, so a client may connect as soon as the
    // constructor returns.
    hugeArrayServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length), 0);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = ::accept(listener_, nullptr, nullptr);
            // Reached when the destructor shuts the listener down before a client has connected.
            if (c < 0) return;
            char command[512];
            if (::read(c, command, sizeof command) > 0) {
                // Thirteen bytes on the wire, but an array of that many pointers alone would take
                // 8 GB on a 64-bit machine.
                const std::string reply = "*1000000000\r\n";
                (void)!::write(c, reply.data(), reply.size());
            }
            // Holds the connection open until the client leaves. Closing it here could give the
            // client a lost connection to report in place of the bad reply.
            while (::read(c, command, sizeof command) > 0) {
            }
            ::close(c);
        });
    }
    // The shutdown wakes a thread still waiting in accept. The descriptor is closed only after the
    // join, so its number cannot be reused while the thread may still touch it.
    ~hugeArrayServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(RedisClient, AnArrayHeaderBeyondAnyOfOurRepliesFailsTheReplyInsteadOfAllocatingIt) {
    // Declared before the client so that it is destroyed after it: the server's thread may sit in
    // read until the client's connection closes, and the join would wait for that.
    hugeArrayServer server;
    redisClient client(*redisAddress::parse(server.url()));
    auto reply = client.command({"PING"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.err().text(), "redis " + client.address().display() + ": Out of memory");
}

}  // namespace
}  // namespace moravine
