// Attacks on the coordinator of a real relay process, one row each, as a client on the
// network could make them, each bounded to a few hundred connections or requests and a few
// seconds. Every attacker acts from an address of its own (all of 127/8 is loopback), as the
// coordinator counts clients by address; the rightful users act from 127.0.0.1. After each row
// the coordinator must still answer at once, with its threads and descriptors bounded and its
// memory grown by little; after all of them a normal send and receive through the relay must
// still complete.
//
// Attackers with many addresses act from a network namespace of their own, where every address
// of fd00::/16 is local: a relay runs there, and each row's connections come from as many IPv6
// /64s, /56s and /48s as the row needs, followed by a rightful create and claim from a /48 of
// its own.

#include "tests/netns/netns.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

using namespace std::chrono_literals;

// Figures of a process from /proc/<pid>/status ("VmRSS", "VmHWM" in KiB, "Threads").
long procStatus(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
}

long openDescriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// "127.0.0.1:port" of the coordinator URL.
std::string hostPort(const relayProcess& relay) {
    return relay.coordinator().substr(std::string("http://").size());
}

std::string createBody(const std::string& name) {
    return R"({"peerId":"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N","addresses":["/ip4/127.0.0.1/tcp/1"],"name":")" +
           name + R"(","size":1})";
}

std::string postRequest(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// What the rightful users see while and after an attack: the health route and a create and
// claim, from 127.0.0.1, on fresh connections.
void expectServed(const relayProcess& relay) {
    httpReply health = httpRequest(hostPort(relay), "GET", "/health", {}, {}, 5s);
    EXPECT_EQ(health.status, 200) << health.err.text();
    httpReply created = httpRequest(hostPort(relay), "POST", "/v1/transfers", createBody("f"), {}, 5s);
    ASSERT_EQ(created.status, 201) << created.err.text();
    transfer record;
    ASSERT_FALSE(json::decode(created.body, record));
    EXPECT_EQ(
        httpRequest(hostPort(relay), "POST", "/v1/transfers/" + record.Code + "/claim", "{}", {}, 5s).status,
        200);
}

// Many connections from `source`, each left holding what `opening` sent.
std::vector<std::unique_ptr<rawConnection>> openMany(const relayProcess& relay, const std::string& source,
                                                     int count, const std::string& opening) {
    std::vector<std::unique_ptr<rawConnection>> held;
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<rawConnection>(hostPort(relay), source);
        if (!c->connected()) continue;
        // A connection the coordinator already refused may fail to take the bytes.
        c->send(opening, 2s);
        held.push_back(std::move(c));
    }
    return held;
}

// Guessing codes, 400 guesses on 4 kept-alive connections: only the small burst of misses
// reaches the registry, the rest are refused without a look.
void guessCodes(relayProcess& relay, const std::string& source) {
    std::mt19937 random(20261216);
    int misses = 0;
    int refused = 0;
    for (int connection = 0; connection < 4; ++connection) {
        rawConnection c(hostPort(relay), source);
        ASSERT_TRUE(c.connected());
        for (int i = 0; i < 100; ++i) {
            char code[8];
            std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(random() % 1000000));
            ASSERT_FALSE(c.send(postRequest(std::string("/v1/transfers/") + code + "/claim", "{}")));
            httpReply reply = c.readReply();
            ASSERT_FALSE(reply.err) << reply.err.text();
            if (reply.status == 429) {
                EXPECT_EQ(reply.body, "{\"error\":\"too many attempts\"}\n");
                ++refused;
            } else {
                ++misses;
            }
        }
    }
    // The burst of 10, and one more per 6 s the row took.
    EXPECT_LE(misses, 12);
    EXPECT_GE(refused, 388);
}

// Complete headers that promise a body and never send it: each would hold a thread until the
// body came. Now the connections past the per-client share close at once, and the rest cost
// memory only.
void withholdBodies(relayProcess& relay, const std::string& source) {
    const long baseDescriptors = openDescriptors(relay.pid());
    long threads = procStatus(relay.pid(), "Threads");
    auto held = openMany(relay, source, 600,
                         "POST /v1/transfers HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
    expectServed(relay);
    EXPECT_LE(procStatus(relay.pid(), "Threads"), threads);
    // 64 held for the attacker, a few for the rightful users.
    EXPECT_LE(openDescriptors(relay.pid()), baseDescriptors + 64 + 8);
}

// Headers sent a byte at a time (slowloris): the rightful users are served between every
// round of bytes.
void trickleHeaders(relayProcess& relay, const std::string& source) {
    const long baseDescriptors = openDescriptors(relay.pid());
    auto held = openMany(relay, source, 600, "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    for (int round = 0; round < 3; ++round) {
        for (auto& c : held) c->send("a", 1s);
        expectServed(relay);
    }
    EXPECT_LE(openDescriptors(relay.pid()), baseDescriptors + 64 + 8);
}

// Creates with names of almost 1 MiB: refused, and nothing of them kept (40 MiB if they were;
// the row's memory bound is 24 MiB).
void hugeNames(relayProcess& relay, const std::string& source) {
    const std::string request = postRequest("/v1/transfers", createBody(std::string((1 << 20) - 400, 'n')));
    rawConnection c(hostPort(relay), source);
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 40; ++i) {
        ASSERT_FALSE(c.send(request));
        httpReply reply = c.readReply();
        ASSERT_FALSE(reply.err) << reply.err.text();
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, "{\"error\":\"invalid transfer metadata\"}\n");
    }
}

// A create body of the largest record allowed: a name of 255 bytes and 32 addresses of 1,024.
std::string largestCreateBody() {
    std::string addresses;
    for (int i = 0; i < 32; ++i)
        addresses += std::string(i ? "," : "") + "\"/" + std::string(1023, 'a') + "\"";
    return R"({"peerId":"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N","addresses":[)" + addresses +
           R"(],"name":")" + std::string(255, 'n') + R"(","size":1})";
}

// Creates of the largest records from one address, 2,000 on one connection: enough, without a
// share per client, to fill the registry's memory for everyone for half an hour. Only the
// client's share is stored; the rest are refused, and the rightful users still create.
void fillTheRegistry(relayProcess& relay, const std::string& source) {
    const std::string request = postRequest("/v1/transfers", largestCreateBody());
    rawConnection c(hostPort(relay), source);
    ASSERT_TRUE(c.connected());
    int created = 0;
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_FALSE(c.send(request));
        httpReply reply = c.readReply();
        ASSERT_FALSE(reply.err) << reply.err.text();
        if (reply.status == 201) {
            ++created;
        } else {
            ASSERT_EQ(reply.status, 429) << reply.body;
            EXPECT_EQ(reply.body, "{\"error\":\"too many transfers\"}\n");
            ++refused;
        }
    }
    std::printf("  creates of the largest records stored: %d of 2000\n", created);
    // Half of the 1 MiB share at once, in records of about 34 KiB each.
    EXPECT_GE(created, 10);
    EXPECT_LE(created, 20);
}

// Finalizes with a wrong capability, 400 on 4 kept-alive connections, every tenth of them for
// a code that is live: each answer reads alike, so none tells which codes are live, and they
// spend the failed-attempt budget as claims do.
void guessByFinalizing(relayProcess& relay, const std::string& source) {
    httpReply created = httpRequest(hostPort(relay), "POST", "/v1/transfers", createBody("f"), {}, 5s);
    ASSERT_EQ(created.status, 201);
    transfer live;
    ASSERT_FALSE(json::decode(created.body, live));
    const std::string body = R"({"capability":")" + std::string(64, '0') + R"(","sha256":")" +
                             std::string(64, 'f') + R"(","size":1})";
    std::mt19937 random(20261217);
    int answered = 0;
    int refused = 0;
    for (int connection = 0; connection < 4; ++connection) {
        rawConnection c(hostPort(relay), source);
        ASSERT_TRUE(c.connected());
        for (int i = 0; i < 100; ++i) {
            char code[8];
            std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(random() % 1000000));
            const std::string target = i % 10 == 0 ? live.Code : std::string(code);
            ASSERT_FALSE(c.send(postRequest("/v1/transfers/" + target + "/finalize", body)));
            httpReply reply = c.readReply();
            ASSERT_FALSE(reply.err) << reply.err.text();
            if (reply.status == 429) {
                ++refused;
                continue;
            }
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, "{\"error\":\"code not found or expired\"}\n");
            ++answered;
        }
    }
    std::printf("  finalizes answered: %d of 400, none telling a live code apart\n", answered);
    EXPECT_LE(answered, 12);
    EXPECT_GE(refused, 388);
    // The rightful sender's finalize still works.
    EXPECT_EQ(httpRequest(hostPort(relay), "POST", "/v1/transfers/" + live.Code + "/finalize",
                          R"({"capability":")" + live.Capability + R"(","sha256":")" + std::string(64, 'f') +
                              R"(","size":1})",
                          {}, 5s)
                  .status,
              200);
}

// Headers just past the coordinator's 32 KiB: refused with 431 before they are kept.
void oversizedHeaders(relayProcess& relay, const std::string& source) {
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40 * 1024, 'p') + "\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        rawConnection c(hostPort(relay), source);
        ASSERT_TRUE(c.connected());
        httpReply reply = c.sendWhileReading(request);
        EXPECT_EQ(reply.status, 431) << reply.err.text();
    }
}

struct attackRow {
    const char* name;
    std::function<void(relayProcess&, const std::string&)> attack;
};

TEST(HostileClients, CoordinatorAttacks) {
    // Freed memory is reused at once rather than held in quarantine (the default keeps 256 MiB),
    // so the relay's resident size shows what it keeps, as in a build without sanitizers.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    expectServed(relay);
    const long startKiB = procStatus(relay.pid(), "VmRSS");

    const attackRow rows[] = {
        {"guessing codes", guessCodes},
        {"headers without their bodies", withholdBodies},
        {"headers a byte at a time", trickleHeaders},
        {"names of 1 MiB", hugeNames},
        {"creates filling the registry", fillTheRegistry},
        {"finalizes guessing codes", guessByFinalizing},
        {"headers of 40 KiB", oversizedHeaders},
    };
    int source = 2;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const long beforeKiB = procStatus(relay.pid(), "VmRSS");
        const auto started = std::chrono::steady_clock::now();
        row.attack(relay, "127.0.0." + std::to_string(source++));
        expectServed(relay);
        const long grownKiB = procStatus(relay.pid(), "VmRSS") - beforeKiB;
        EXPECT_LT(grownKiB, 24 * 1024) << row.name;
        std::printf("%-30s %5lld ms, relay resident %+6ld KiB, peak %ld KiB\n", row.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()),
                    grownKiB, procStatus(relay.pid(), "VmHWM"));
    }

    // The relay still carries a normal transfer.
    scratchDir dir;
    const std::string bytes = randomBytes(300 * 1024, 7);
    writeFile(dir / "sent.bin", bytes);
    sendProcess sender(relay, dir / "sent.bin", dir.path().string());
    ASSERT_EQ(sender.code().size(), 6u);
    processResult received =
        runReceive(relay, sender.code(), dir / "out", dir.path().string(), {"--key", dir / "receiver.key"});
    EXPECT_EQ(received.exitCode, 0) << received.err;
    EXPECT_EQ(readFile(dir.path() / "out" / "sent.bin"), bytes);
    // The peak stayed near the start: nothing the attacks sent was kept, and the bodies in
    // flight were bounded.
    EXPECT_LT(procStatus(relay.pid(), "VmHWM") - startKiB, 64 * 1024);
}

namespace netns = p2p::testing::netns;

// A relay in a namespace of its own where every address of fd00::/16 is local (a local route
// and non-local binds), so that one test acts from as many IPv6 networks as it likes. Its
// coordinator listens on [::1]:8088 there; `extra` flags are added to the relay's.
class namespacedRelay {
public:
    explicit namespacedRelay(const std::vector<std::string>& extra) {
        if (!ns_.ok()) return;
        if (netns::run({"ip", "netns", "exec", ns_.name(), "sysctl", "-qw", "net.ipv6.ip_nonlocal_bind=1"})
                    .exitCode != 0 ||
            netns::run({"ip", "-n", ns_.name(), "-6", "route", "add", "local", "fd00::/16", "dev", "lo"})
                    .exitCode != 0)
            return;
        std::vector<std::string> argv{"ip",     "netns",      "exec",  ns_.name(),        moravineBinary(),
                                      "relay",  "--tcp",      "0",     "--udp",           "0",
                                      "--http", "[::1]:8088", "--key", dir_ / "relay.key"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<childProcess>(argv, dir_.path().string());
        ready_ = process_->waitForLinePrefix("COORDINATOR=", processStartLimit).has_value();
    }

    bool ready() const { return ready_; }
    pid_t pid() const { return process_->pid(); }
    const std::string& name() const { return ns_.name(); }
    std::string errText() { return process_ ? process_->errText() : std::string(); }
    static constexpr const char* address = "[::1]:8088";

private:
    netns::bareNamespace ns_;
    scratchDir dir_;
    std::unique_ptr<childProcess> process_;
    bool ready_ = false;
};

// "fd00:A:B:C::1": a host in the /64 fd00:A:B:C::/64.
std::string hostIn(unsigned a, unsigned b, unsigned c) {
    char text[64];
    std::snprintf(text, sizeof text, "fd00:%x:%x:%x::1", a, b, c);
    return text;
}

// A rightful create and claim from `source` (inside the namespace).
void expectServedFrom(const std::string& source) {
    rawConnection c(namespacedRelay::address, source);
    ASSERT_TRUE(c.connected());
    ASSERT_FALSE(c.send(postRequest("/v1/transfers", createBody("f"))));
    httpReply created = c.readReply(false, 5s);
    ASSERT_EQ(created.status, 201) << created.body;
    transfer record;
    ASSERT_FALSE(json::decode(created.body, record));
    ASSERT_FALSE(c.send(postRequest("/v1/transfers/" + record.Code + "/claim", "{}")));
    EXPECT_EQ(c.readReply(false, 5s).status, 200);
}

// `guesses` claims of random codes from `source` on one connection; how many were answered
// rather than refused with 429.
int guessFrom(const std::string& source, int guesses, std::mt19937& random) {
    rawConnection c(namespacedRelay::address, source);
    EXPECT_TRUE(c.connected()) << source;
    int answered = 0;
    for (int i = 0; i < guesses; ++i) {
        char code[8];
        std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(random() % 1000000));
        if (c.send(postRequest(std::string("/v1/transfers/") + code + "/claim", "{}"))) break;
        httpReply reply = c.readReply(false, 5s);
        if (reply.err) break;
        if (reply.status != 429) ++answered;
    }
    return answered;
}

// 512 /64s of one /48 (16 /56s of 32 each), 4 guesses each: the /48 holds 160 failures at
// once, whatever the number of /64s in it.
void rotateSubnets(namespacedRelay&) {
    std::mt19937 random(1);
    const auto started = std::chrono::steady_clock::now();
    int answered = 0;
    for (unsigned n = 0; n < 512; ++n)
        answered += guessFrom(hostIn(1, 0, (n / 32) << 8 | (n % 32)), 4, random);
    std::printf("  guesses answered from 512 /64s of one /48: %d of 2048\n", answered);
    // 160 at once, one more each 375 ms the row took.
    EXPECT_LE(answered, 160 + 1 + (std::chrono::steady_clock::now() - started) / 375ms);
    EXPECT_GE(answered, 160);
}

// 128 /48s, 10 guesses each: every /48 is within its own budget, but the misses of all
// clients pass the relay's global budget (200 a minute), and from then on each miss uses up its
// client's budget. A right code from a client that has not failed is still answered.
void rotatePrefixes(namespacedRelay&) {
    std::mt19937 random(2);
    const auto started = std::chrono::steady_clock::now();
    int answered = 0;
    for (unsigned n = 0; n < 128; ++n) answered += guessFrom(hostIn(0x100 + n, 0, 0), 10, random);
    std::printf("  guesses answered from 128 /48s: %d of 1280\n", answered);
    // What is left of the global 200 (one more each 300 ms), then one per /48.
    EXPECT_LE(answered, 200 + 128 + 1 + (std::chrono::steady_clock::now() - started) / 300ms);
    expectServedFrom(hostIn(0xfff0, 0, 0));
}

// 512 connections from 16 /64s, each with a header of 30 KiB and 128 KiB of a body that
// promises 1 MiB, all held: the bodies past the relay's budget (16 MiB for this relay) are
// refused with 503, and the relay's memory stays within the budget and the per-connection
// allowances.
void holdBodies(namespacedRelay& relay) {
    const long beforeKiB = procStatus(relay.pid(), "VmRSS");
    const std::string head =
        "POST /v1/transfers HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(30 * 1024, 'p') +
        "\r\nContent-Length: 1048000\r\n\r\n";
    const std::string body(128 * 1024, '{');
    std::vector<std::unique_ptr<rawConnection>> held;
    int refused = 0;
    for (unsigned n = 0; n < 512; ++n) {
        auto c = std::make_unique<rawConnection>(namespacedRelay::address, hostIn(2, 0, n / 32));
        if (!c->connected()) continue;
        c->send(head, 2s);
        c->send(body, 2s);
        held.push_back(std::move(c));
    }
    // A refused connection has its answer waiting; the others stay silent.
    for (auto& c : held)
        if (!c->readUntil("503 Service Unavailable", 20ms).empty()) ++refused;
    const long grownKiB = procStatus(relay.pid(), "VmRSS") - beforeKiB;
    std::printf("  512 held bodies: %d refused, relay resident %+ld KiB\n", refused, grownKiB);
    EXPECT_GT(refused, 0);
    // The budget and, per connection, a header buffer of 32 + 16 KiB and the first 16 KiB of its
    // body: 48 MiB, and some room for the allocator. Without the budget and with 1 MiB headers,
    // the same row grows the relay by about 160 MiB.
    EXPECT_LT(grownKiB, 64 * 1024);
}

struct manyAddressRow {
    const char* name;
    std::function<void(namespacedRelay&)> attack;
};

TEST(HostileClients, CoordinatorAttacksFromManyAddresses) {
    std::string why;
    if (!netns::available(why)) GTEST_SKIP() << why;
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
    namespacedRelay relay({"--all-claim-failures", "200", "--body-budget", "16"});
    ASSERT_TRUE(relay.ready()) << relay.errText();

    const manyAddressRow rows[] = {
        {"/64s of one /48 guessing", rotateSubnets},
        {"/48s guessing", rotatePrefixes},
        {"bodies held from many /64s", holdBodies},
    };
    unsigned rightful = 0xff00;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto started = std::chrono::steady_clock::now();
        netns::runIn(relay.name(), [&] {
            row.attack(relay);
            expectServedFrom(hostIn(rightful++, 0, 0));
            return 0;
        });
        std::printf("%-30s %5lld ms, relay peak %ld KiB\n", row.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()),
                    procStatus(relay.pid(), "VmHWM"));
    }
}

}  // namespace
}  // namespace moravine::testing
