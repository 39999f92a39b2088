// Attacks on the coordinator of a real relay process, one row each, as a client on the
// network could make them, each bounded to a few hundred connections or requests and a few
// seconds. Every attacker acts from an address of its own (all of 127/8 is loopback), as the
// coordinator counts clients by address; the rightful users act from 127.0.0.1. After each row
// the coordinator must still answer at once, with its threads and descriptors bounded and its
// memory grown by little; after all of them a normal send and receive through the relay must
// still complete.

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

// Many creates with the longest name allowed: each record is small and bounded.
void manyCreates(relayProcess& relay, const std::string& source) {
    const std::string request = postRequest("/v1/transfers", createBody(std::string(255, 'n')));
    rawConnection c(hostPort(relay), source);
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 1000; ++i) {
        ASSERT_FALSE(c.send(request));
        httpReply reply = c.readReply();
        ASSERT_FALSE(reply.err) << reply.err.text();
        ASSERT_EQ(reply.status, 201) << reply.body;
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
        {"1000 creates", manyCreates},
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

}  // namespace
}  // namespace moravine::testing
