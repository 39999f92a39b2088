// One stream over loopback, direct and through a circuit relay, plus what the relay spends
// per relayed connection. The relay is the real `moravine relay` process; the receivers run
// in a child process of this program, the senders in this process.
//
//   relay_throughput [--bytes N] [--connections N] [--moravine PATH]
//
// 1. Starts `moravine relay` on port 0 and reads its addresses.
// 2. Memory: a child process holds 7 hosts with a reservation each (8 in all from 127.0.0.1,
//    within the relay's share per IP address); hosts in this process open --connections
//    relayed connections to them (at most 16 per peer) and send 32 KiB each way over each.
//    The relay's RSS before and after, divided by the count, is the cost of one relayed
//    connection with its buffers.
// 3. Throughput: another child reserves a slot and sinks streams; we send --bytes over one
//    stream on a direct connection (TCP, TLS 1.3, yamux), then the same over a relayed one
//    (the stream's TLS and yamux run end to end through the relay's splice).
//
// Prints the rates in MB/s (1 MB = 1,048,576 bytes) with the CPU time each process spent per
// GiB (the machine may be shared, so the rate alone says little), their ratio, the relay's
// RSS per relayed connection and its peak RSS.

#include "bench/counting_sink.hpp"
#include "p2p/blocking/host_builder.hpp"
#include "p2p/blocking/relay_host.hpp"
#include "src/util/allocator.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace p2p;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* sinkProtocol = "/moravine-bench/sink/1.0.0";
constexpr const char* holdProtocol = "/moravine-bench/hold/1.0.0";
constexpr size_t writeSize = 4 << 20;
// Reservations from 127.0.0.1: these and the throughput receiver's, within the relay's
// share per IP address.
constexpr size_t memoryTargets = 7;
// The relay allows 16 relayed connections per peer.
constexpr size_t circuitsPerPeer = 16;
constexpr size_t heldBytes = 32 * 1024;
constexpr auto timeout = 30s;

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == "--" + name) return argv[i + 1];
    return fallback;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Field `name` ("VmRSS", "VmHWM") of /proc/<pid>/status, in KiB.
long procStatusKiB(pid_t pid, const std::string& name) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return 0;
}

// CPU time (user and system) the process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() < 13) return 0;
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct child {
    pid_t pid = -1;
    FILE* out = nullptr;  // its standard output
    int in = -1;          // its standard input: the child ends when we close it

    std::string readLine() const {
        char line[4096];
        if (!fgets(line, sizeof line, out)) return "";
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    // The rest of the next line starting with `prefix`; other lines are skipped.
    std::string valueOf(const std::string& prefix) const {
        while (true) {
            auto line = readLine();
            if (line.empty() && feof(out)) fail("child ended before printing " + prefix);
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
    }
    void stop(bool kill) {
        if (pid < 0) return;
        if (in >= 0) close(in);
        if (kill) ::kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        if (out) fclose(out);
        pid = -1;
    }
};

child start(const std::vector<std::string>& argv) {
    int outPipe[2];
    int inPipe[2];
    if (pipe(outPipe) != 0 || pipe(inPipe) != 0) fail("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // A driver that dies (an exception, ^C) takes its children with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(outPipe[1], 1);
        dup2(inPipe[0], 0);
        close(outPipe[0]);
        close(outPipe[1]);
        close(inPipe[0]);
        close(inPipe[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(inPipe[0]);
    return {pid, fdopen(outPipe[0], "r"), inPipe[1]};
}

void waitForStdinEnd() {
    char c;
    while (std::cin.get(c)) {
    }
}

std::shared_ptr<host> makeHost(bool listen) {
    hostOptions options(privateKey::generateEd25519().value());
    options.enableQuic = false;
    options.enableRelayClient = true;
    if (listen) options.listenAddresses.push_back(multiaddr::fromString("/ip4/127.0.0.1/tcp/0").value());
    auto h = newHost(std::move(options));
    if (!h) fail("host: " + h.error().message());
    return *h;
}

struct relayAddress {
    peerId id;
    multiaddr transport;
    multiaddr full;
};

relayAddress parseRelay(const std::string& text) {
    auto full = multiaddr::fromString(text);
    if (!full) fail("relay address: " + text);
    auto split = full->splitPeerId();
    if (!split.peer) fail("relay address without peer id: " + text);
    return {*split.peer, split.transport, *full};
}

void reserveOn(host& h, const relayAddress& relay) {
    auto r = relay::reserve(h, h.relayClient(), relay.id, {relay.transport}, timeout);
    if (!r) fail("reserve: " + r.error().message());
}

multiaddr circuitTo(const relayAddress& relay, const peerId& target) {
    return relay.full.encapsulate(multiaddr::fromString("/p2p-circuit/p2p/" + target.toString()).value());
}

error_code readFull(blockingStream& s, std::span<uint8_t> buffer) {
    for (size_t got = 0; got < buffer.size();) {
        auto [n, ec] = s.read(buffer.subspan(got));
        got += n;
        if (ec && got < buffer.size()) return ec;
    }
    return {};
}

// Child: one host with a reservation that sinks streams and answers each with the number of
// bytes it received.
int runReceiver(const std::string& relayText) {
    auto relay = parseRelay(relayText);
    auto h = makeHost(true);
    h->setStreamHandler(sinkProtocol, bench::countingSink(writeSize));
    reserveOn(*h, relay);
    std::cout << "ADDR=" << h->listenAddresses().front().toString() << "/p2p/" << h->id().toString()
              << std::endl;
    waitForStdinEnd();
    h->close();
    return 0;
}

// Child: `count` hosts with a reservation each; every stream to them reads heldBytes, sends
// heldBytes back and then stays open until the caller ends it.
int runTargets(const std::string& relayText, size_t count) {
    auto relay = parseRelay(relayText);
    std::vector<std::shared_ptr<host>> hosts;
    for (size_t i = 0; i < count; ++i) {
        auto h = makeHost(true);
        h->setStreamHandler(holdProtocol, [](blockingStream s) {
            std::vector<uint8_t> buffer(heldBytes);
            if (readFull(s, buffer)) return;
            if (s.write(buffer)) return;
            while (!s.read(buffer).ec) {
            }
            s.close();
        });
        reserveOn(*h, relay);
        std::cout << "TARGET=" << h->id().toString() << std::endl;
        hosts.push_back(std::move(h));
    }
    std::cout << "READY" << std::endl;
    waitForStdinEnd();
    for (auto& h : hosts) h->close();
    return 0;
}

double sendOver(host& h, const peerId& target, const multiaddr& address, uint64_t bytes,
                const std::vector<uint8_t>& data) {
    if (auto ec = h.connect(target, {address}, timeout)) fail("connect: " + ec.message());
    auto s = h.newStream(target, {sinkProtocol});
    if (!s) fail("stream: " + s.error().message());
    if (s->connection().isRelayed() != address.isRelayed())
        fail("the stream took another route than " + address.toString());
    auto begin = clock_type::now();
    for (uint64_t sent = 0; sent < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), bytes - sent));
        if (auto ec = s->write(std::span(data.data(), n))) fail("write: " + ec.message());
        sent += n;
    }
    s->closeWrite();
    std::string answer;
    uint8_t c = 0;
    while (s->read(std::span(&c, 1)).count == 1 && c != '\n') answer += static_cast<char>(c);
    if (answer != std::to_string(bytes)) fail("the receiver got " + answer + " bytes");
    double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    s->close();
    return static_cast<double>(bytes) / (1 << 20) / seconds;
}

std::string defaultMoravine(const char* self) {
    // build/<type>/bench/relay_throughput -> build/<type>/src/moravine
    auto dir = std::filesystem::absolute(self).parent_path();
    return (dir.parent_path() / "src" / "moravine").string();
}

int runDriver(int argc, char** argv) {
    uint64_t bytes = std::stoull(option(argc, argv, "bytes", std::to_string(1ull << 30)));
    size_t connections = std::stoul(option(argc, argv, "connections", "100"));
    std::string moravine = option(argc, argv, "moravine", defaultMoravine(argv[0]));
    if (connections == 0 || connections > memoryTargets * circuitsPerPeer)
        fail(fmt::format("--connections must be 1 to {}", memoryTargets * circuitsPerPeer));
    std::string self = std::filesystem::absolute(argv[0]).string();

    auto dir = std::filesystem::temp_directory_path() / fmt::format("relay-bench-{}", getpid());
    std::filesystem::create_directories(dir);
    child relayProcess = start({moravine, "relay", "--tcp", "0", "--udp", "0", "--http", "127.0.0.1:0",
                                "--key", (dir / "relay.key").string()});
    std::string relayText;
    while (true) {
        auto line = relayProcess.readLine();
        if (line.empty() && feof(relayProcess.out)) fail("the relay did not start: " + moravine);
        if (line.rfind("RELAY_ADDR=/ip4/127.0.0.1/tcp/", 0) == 0) relayText = line.substr(11);
        if (line.rfind("COORDINATOR=", 0) == 0) break;
    }
    if (relayText.empty()) fail("the relay printed no loopback TCP address");
    auto relay = parseRelay(relayText);
    long idleKiB = procStatusKiB(relayProcess.pid, "VmRSS");

    // Memory per relayed connection.
    child targetsProcess =
        start({self, "--role", "targets", "--relay", relayText, "--count", std::to_string(memoryTargets)});
    std::vector<peerId> targets;
    for (size_t i = 0; i < memoryTargets; ++i) {
        auto id = peerId::fromString(targetsProcess.valueOf("TARGET="));
        if (!id) fail("bad target id");
        targets.push_back(*id);
    }
    targetsProcess.valueOf("READY");
    size_t callerCount = (connections + memoryTargets - 1) / memoryTargets;
    std::vector<std::shared_ptr<host>> callers;
    for (size_t i = 0; i < callerCount; ++i) {
        callers.push_back(makeHost(false));
        if (auto ec = callers.back()->connect(relay.id, {relay.transport}, timeout))
            fail("connect to the relay: " + ec.message());
    }
    long beforeKiB = procStatusKiB(relayProcess.pid, "VmRSS");
    std::vector<uint8_t> held(heldBytes, 0x5a);
    std::vector<blockingStream> open(connections);
    {
        // One thread per caller host; each opens its circuits one after the other.
        std::vector<std::future<void>> opening;
        for (size_t c = 0; c < callerCount; ++c) {
            opening.push_back(std::async(std::launch::async, [&, c] {
                for (size_t k = c * memoryTargets; k < std::min(connections, (c + 1) * memoryTargets); ++k) {
                    const auto& target = targets[k % memoryTargets];
                    auto& h = *callers[c];
                    if (auto ec = h.connect(target, {circuitTo(relay, target)}, timeout))
                        fail("relayed connect: " + ec.message());
                    auto s = h.newStream(target, {holdProtocol});
                    if (!s) fail("relayed stream: " + s.error().message());
                    if (!s->connection().isRelayed()) fail("a stream that should be relayed is not");
                    if (s->write(held)) fail("relayed write");
                    std::vector<uint8_t> back(heldBytes);
                    if (readFull(*s, back)) fail("relayed read");
                    open[k] = std::move(*s);
                }
            }));
        }
        for (auto& f : opening) f.get();
    }
    long afterKiB = procStatusKiB(relayProcess.pid, "VmRSS");
    for (auto& s : open) s.close();
    for (auto& h : callers) h->close();
    callers.clear();
    targetsProcess.stop(false);

    // Throughput, direct then relayed, each from a fresh sender.
    child receiver = start({self, "--role", "receiver", "--relay", relayText});
    auto receiverAddress = multiaddr::fromString(receiver.valueOf("ADDR=")).value();
    auto split = receiverAddress.splitPeerId();
    std::vector<uint8_t> data(writeSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);

    fmt::print(
        "one stream of {} MiB over loopback; sender, receiver and `moravine relay` in three processes\n",
        bytes >> 20);
    fmt::print("{:<10} {:>10} {:>26}\n", "path", "MB/s", "CPU s/GiB sender/relay/receiver");
    double gib = static_cast<double>(bytes) / (1 << 30);
    auto run = [&](const char* name, const multiaddr& address) {
        auto sender = makeHost(false);
        double sender0 = cpuSeconds(getpid());
        double relay0 = cpuSeconds(relayProcess.pid);
        double receiver0 = cpuSeconds(receiver.pid);
        double rate = sendOver(*sender, *split.peer, address, bytes, data);
        fmt::print("{:<10} {:>10.1f} {:>14.2f} / {:.2f} / {:.2f}\n", name, rate,
                   (cpuSeconds(getpid()) - sender0) / gib, (cpuSeconds(relayProcess.pid) - relay0) / gib,
                   (cpuSeconds(receiver.pid) - receiver0) / gib);
        std::fflush(stdout);
        sender->close();
        return rate;
    };
    double direct = run("direct", split.transport);
    double relayed = run("relayed", circuitTo(relay, *split.peer));
    fmt::print("relayed/direct {:.2f}\n", relayed / direct);
    receiver.stop(false);

    long peakKiB = procStatusKiB(relayProcess.pid, "VmHWM");
    fmt::print(
        "relay RSS: idle {:.1f} MiB; with {} peers connected {:.1f} MiB; with {} relayed connections that "
        "carried {} KiB each way {:.1f} MiB\n",
        idleKiB / 1024.0, callerCount + memoryTargets, beforeKiB / 1024.0, connections, heldBytes / 1024,
        afterKiB / 1024.0);
    fmt::print("relay memory per relayed connection: {:.1f} KiB\n",
               static_cast<double>(afterKiB - beforeKiB) / static_cast<double>(connections));
    fmt::print("relay peak RSS: {:.1f} MiB\n", peakKiB / 1024.0);
    relayProcess.stop(true);
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The same heap settings as the moravine executable.
    moravine::tuneAllocatorForStreaming();
    try {
        std::string role = option(argc, argv, "role", "");
        if (role == "receiver") return runReceiver(option(argc, argv, "relay", ""));
        if (role == "targets")
            return runTargets(option(argc, argv, "relay", ""), std::stoul(option(argc, argv, "count", "1")));
        return runDriver(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_throughput: %s\n", e.what());
        return 1;
    }
}
