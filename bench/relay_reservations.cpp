// What one reservation costs the relay, to size its limits by memory. Every agent holds a
// reservation, and with it a connection to the relay, all day long, so the relay's memory
// bounds how many agents it can serve.
//
//   relay_reservations [--peers N] [--moravine PATH]
//
// For TCP (TLS 1.3, yamux) and then QUIC v1, each against a fresh `moravine relay` process
// whose shares per address and subnet are lifted (every peer here comes from 127.0.0.1):
// 1. N hosts in this process connect to the relay; its RSS before and after, divided by N,
//    is the cost of one connected peer.
// 2. Each of them reserves a slot; the growth of the relay's RSS divided by N is what the
//    reservation adds to its connection.
// Prints both per transport, their sum per reserving peer, and what the relay's default
// number of reservations comes to at that cost.

#include "p2p/blocking/host_builder.hpp"
#include "p2p/blocking/relay_host.hpp"
#include "src/peer/relay_mode.hpp"
#include "src/util/allocator.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace p2p;
using namespace std::chrono_literals;

namespace {

constexpr auto timeout = 30s;
// Hosts connecting or reserving at once.
constexpr size_t parallel = 8;

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == "--" + name) return argv[i + 1];
    return fallback;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

long procStatusKiB(pid_t pid, const std::string& name) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return 0;
}

// `moravine relay` on ports the system picks; its standard output is read until the
// coordinator line.
struct relayChild {
    pid_t pid = -1;
    FILE* out = nullptr;

    relayChild(const std::string& moravine, const std::filesystem::path& dir) {
        int fds[2];
        if (pipe(fds) != 0) fail("pipe");
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            const std::string key = (dir / "relay.key").string();
            execl(moravine.c_str(), moravine.c_str(), "relay", "--tcp", "0", "--udp", "0", "--http",
                  "127.0.0.1:0", "--key", key.c_str(), "--max-reservations-per-ip", "1000000",
                  "--max-reservations-per-subnet", "1000000", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out = fdopen(fds[0], "r");
    }
    ~relayChild() {
        ::kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        if (out) fclose(out);
    }
    relayChild(const relayChild&) = delete;
    relayChild& operator=(const relayChild&) = delete;

    // The RELAY_ADDR value starting with `prefix`.
    std::string address(const std::string& prefix) {
        std::string found;
        char line[4096];
        while (fgets(line, sizeof line, out)) {
            std::string s(line);
            while (!s.empty() && s.back() == '\n') s.pop_back();
            if (s.rfind("RELAY_ADDR=" + prefix, 0) == 0 && found.empty()) found = s.substr(11);
            if (s.rfind("COORDINATOR=", 0) == 0) break;
        }
        if (found.empty()) fail("the relay printed no address starting with " + prefix);
        return found;
    }
};

std::shared_ptr<host> makeHost(bool quic) {
    hostOptions options(privateKey::generateEd25519().value());
    options.enableQuic = quic;
    options.enableRelayClient = true;
    auto h = newHost(std::move(options));
    if (!h) fail("host: " + h.error().message());
    return *h;
}

// Runs `step` for every index, `parallel` at a time.
void forEach(size_t count, const std::function<void(size_t)>& step) {
    std::vector<std::future<void>> workers;
    for (size_t w = 0; w < parallel; ++w)
        workers.push_back(std::async(std::launch::async, [&, w] {
            for (size_t i = w; i < count; i += parallel) step(i);
        }));
    for (auto& f : workers) f.get();
}

// Lets the relay settle (handshake buffers freed, streams closed) before reading its RSS.
long settledRssKiB(pid_t pid) {
    std::this_thread::sleep_for(1s);
    return procStatusKiB(pid, "VmRSS");
}

struct cost {
    double connectionKiB;
    double reservationKiB;
};

cost measure(const std::string& moravine, bool quic, size_t peers) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("relay-reservations-{}", getpid());
    std::filesystem::create_directories(dir);
    cost out{};
    {
        relayChild relay(moravine, dir);
        auto full =
            multiaddr::fromString(relay.address(quic ? "/ip4/127.0.0.1/udp/" : "/ip4/127.0.0.1/tcp/"));
        if (!full) fail("relay address");
        auto split = full->splitPeerId();
        if (!split.peer) fail("relay address without a peer ID");

        std::vector<std::shared_ptr<host>> hosts(peers);
        forEach(peers, [&](size_t i) { hosts[i] = makeHost(quic); });
        const long idle = settledRssKiB(relay.pid);
        forEach(peers, [&](size_t i) {
            if (auto ec = hosts[i]->connect(*split.peer, {split.transport}, timeout))
                fail("connect: " + ec.message());
        });
        const long connected = settledRssKiB(relay.pid);
        forEach(peers, [&](size_t i) {
            auto r =
                relay::reserve(*hosts[i], hosts[i]->relayClient(), *split.peer, {split.transport}, timeout);
            if (!r) fail("reserve: " + r.error().message());
        });
        const long reserved = settledRssKiB(relay.pid);
        out.connectionKiB = static_cast<double>(connected - idle) / static_cast<double>(peers);
        out.reservationKiB = static_cast<double>(reserved - connected) / static_cast<double>(peers);
        fmt::print(
            "{:<5} relay RSS idle {:.1f} MiB, {} peers connected {:.1f} MiB, all reserved {:.1f} MiB\n",
            quic ? "QUIC" : "TCP", idle / 1024.0, peers, connected / 1024.0, reserved / 1024.0);
        std::fflush(stdout);
        forEach(peers, [&](size_t i) { hosts[i]->close(); });
    }
    std::filesystem::remove_all(dir);
    return out;
}

std::string defaultMoravine(const char* self) {
    // build/<type>/bench/relay_reservations -> build/<type>/src/moravine
    auto dir = std::filesystem::absolute(self).parent_path();
    return (dir.parent_path() / "src" / "moravine").string();
}

}  // namespace

int main(int argc, char** argv) {
    moravine::tuneAllocatorForStreaming();
    try {
        const size_t peers = std::stoul(option(argc, argv, "peers", "200"));
        const std::string moravineBinary = option(argc, argv, "moravine", defaultMoravine(argv[0]));
        if (peers == 0) fail("--peers must be at least 1");
        fmt::print("relay memory per reservation, {} peers from 127.0.0.1 per transport\n", peers);
        const size_t defaults = moravine::publicRelayLimits().maxReservations;
        for (bool quic : {false, true}) {
            cost c = measure(moravineBinary, quic, peers);
            const double total = c.connectionKiB + c.reservationKiB;
            fmt::print(
                "{:<5} per connected peer {:.1f} KiB, the reservation on top {:.1f} KiB: {:.1f} KiB per "
                "reserving peer; {} reservations (the default limit) {:.0f} MiB\n",
                quic ? "QUIC" : "TCP", c.connectionKiB, c.reservationKiB, total, defaults,
                total * static_cast<double>(defaults) / 1024.0);
            std::fflush(stdout);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_reservations: %s\n", e.what());
        return 1;
    }
}
