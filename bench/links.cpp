// One stream over simulated links: the network namespace topology of tests/netns with a rate
// cap, random loss and a one-way delay on host a's router (topology.sh shape), the real
// `moravine relay` on the public segment. Host a sends; the receiver listens on the public
// segment (direct) or sits behind the other router with a reservation on the relay (relay).
// Our stack (TCP+Noise+yamux, TCP+TLS+yamux, QUIC v1) and js-libp2p's (tests/interop/peer.js,
// TCP+Noise+yamux and QUIC) cross the same links in the same run. Needs root.
//
//   links [--stacks noise,tls,quic,js-noise,js-quic] [--paths direct,relay]
//         [--rates 100,1000] [--loss 0,1,3] [--rtt 0,20,80] [--mib 256] [--limit 30]
//         [--transfer] [--transfer-only] [--moravine PATH] [--node PATH] [--tcp-buffers BYTES]
//
// --rtt is the round trip the delay adds (half of it each way); --loss applies to each
// direction. --tcp-buffers raises the hosts' TCP buffer maxima (tcp_wmem, tcp_rmem), so that
// the muxer's window rather than the kernel's default send buffer bounds a long fast path. A cell sends --mib
// MiB or stops at --limit seconds, whichever comes first, and reports the rate the receiver confirmed.
// --transfer adds whole `moravine send` -> `moravine receive` transfers at 100 Mbit/s, 1% loss and 40 ms,
// direct (the hosts punch through cone NATs) and through the relay (a symmetric NAT keeps them there).
//
// Prints per cell the rate in MB/s (1 MB = 1,048,576 bytes), its share of the cap (the cap
// counts Ethernet frames, so about 95% is a full link for TCP), the share of the sender's TCP
// segments that were retransmissions (its namespace's counters; QUIC's are not exposed), and
// the CPU seconds both ends spent per GiB.

#include "bench/bench_support.hpp"
#include "bench/counting_sink.hpp"
#include "p2p/blocking/host_builder.hpp"
#include "p2p/blocking/relay_host.hpp"
#include "src/util/allocator.hpp"

#include <fmt/format.h>

#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

using namespace p2p;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* sinkProtocol = "/moravine-test/sink/1.0.0";
constexpr size_t chunkSize = 1 << 20;
constexpr auto connectLimit = 60s;

const std::string sourceDir = MORAVINE_SOURCE_DIR;

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

hostOptions stackOptions(const std::string& stack, bool relayClient) {
    hostOptions options(privateKey::generateEd25519().value());
    options.enableTls = stack != "noise";
    options.enableNoise = stack == "noise";
    options.enableQuic = stack.rfind("quic", 0) == 0;
    options.enableRelayClient = relayClient;
    // quic-reno, quic-cubic, quic-bbr, quic-bbr2: QUIC with that congestion control; plain
    // quic keeps the transport's default.
    using cc = quic::config::congestion;
    const std::map<std::string, cc> algorithms{
        {"quic-reno", cc::reno}, {"quic-cubic", cc::cubic}, {"quic-bbr", cc::bbr}, {"quic-bbr2", cc::bbr2}};
    if (auto a = algorithms.find(stack); a != algorithms.end()) options.quic.congestionControl = a->second;
    return options;
}

double cpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

multiaddr parse(const std::string& text) {
    auto a = multiaddr::fromString(text);
    if (!a) bench::fail("address: " + text);
    return *a;
}

// Child: sinks every stream and answers with the byte count; reserves on --reserve first
// when given. Runs until killed.
int runReceiver(const std::string& stack, const std::string& listen, const std::string& reserveText) {
    auto options = stackOptions(stack, !reserveText.empty());
    options.listenAddresses.push_back(parse(listen));
    auto h = newHost(std::move(options));
    if (!h) bench::fail("host: " + h.error().message());
    (*h)->setStreamHandler(sinkProtocol, bench::countingSink(chunkSize));
    if (!reserveText.empty()) {
        auto relay = parse(reserveText).splitPeerId();
        auto r = relay::reserve(**h, (*h)->relayClient(), *relay.peer, {relay.transport}, connectLimit);
        if (!r) bench::fail("reserve: " + r.error().message());
        std::cout << "ADDR=" << reserveText << "/p2p-circuit/p2p/" << (*h)->id().toString() << std::endl;
    } else {
        std::cout << "ADDR=" << (*h)->listenAddresses().front().toString() << "/p2p/" << (*h)->id().toString()
                  << std::endl;
    }
    for (;;) pause();
}

// Child: one stream of `bytes` to `to`, cut short at `limit` seconds; prints the bytes the
// receiver confirmed and the seconds until its answer.
int runSender(const std::string& stack, const std::string& to, uint64_t bytes, double limit) {
    auto target = parse(to);
    auto h = newHost(stackOptions(stack, target.isRelayed()));
    if (!h) bench::fail("host: " + h.error().message());
    auto where = target.splitPeerId();
    // A circuit is dialled by its whole address, relay and target.
    if (auto ec = (*h)->connect(*where.peer, {target.isRelayed() ? target : where.transport}, connectLimit))
        bench::fail("connect: " + ec.message());
    auto s = (*h)->newStream(*where.peer, {sinkProtocol});
    if (!s) bench::fail("stream: " + s.error().message());
    std::vector<uint8_t> data(chunkSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    const auto start = bench::clock_type::now();
    const auto deadline =
        start + std::chrono::duration_cast<bench::clock_type::duration>(std::chrono::duration<double>(limit));
    for (uint64_t sent = 0; sent < bytes && bench::clock_type::now() < deadline;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), bytes - sent));
        if (auto ec = s->write(std::span(data.data(), n))) bench::fail("write: " + ec.message());
        sent += n;
    }
    s->closeWrite();
    std::string answer;
    uint8_t c = 0;
    while (s->read(std::span(&c, 1)).count == 1 && c != '\n') answer += static_cast<char>(c);
    const double seconds = bench::seconds(bench::clock_type::now() - start);
    if (answer.empty()) bench::fail("no answer from the receiver");
    std::cout << "RESULT=" << answer << " " << seconds << std::endl;
    s->close();
    (*h)->close();
    return 0;
}

// The driver's view of the topology: namespaces, the script and its tool.
struct network {
    std::string prefix;
    fs::path dir;

    std::string ns(const std::string& role) const { return prefix + "-" + role; }

    void script(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/bin/bash", sourceDir + "/tests/netns/topology.sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        bench::child c(argv, dir, dir / "topology.err");
        if (c.wait() != 0) {
            std::ifstream err(dir / "topology.err");
            bench::fail("topology.sh " + args.front() + ": " +
                        std::string(std::istreambuf_iterator<char>(err), {}));
        }
    }
};

std::vector<std::string> inNamespace(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
    return argv;
}

// TCP segments sent and retransmitted in a namespace, from its /proc/net/snmp.
struct tcpCounters {
    double out = 0, retransmitted = 0;
};

tcpCounters countersOf(const network& net, const std::string& role) {
    bench::child c(inNamespace(net.ns(role), {"/bin/cat", "/proc/net/snmp"}), net.dir, net.dir / "snmp.err");
    c.value("__end__", 5s);
    c.wait();
    std::istringstream in(c.out);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Tcp:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::map<std::string, double> row;
        for (std::string name, value; n >> name && v >> value;) row[name] = std::atof(value.c_str());
        return {row["OutSegs"], row["RetransSegs"]};
    }
    return {};
}

// A kernel setting in a namespace (each has its own TCP settings).
std::string sysctlOf(const network& net, const std::string& role, const std::string& name) {
    bench::child c(inNamespace(net.ns(role), {"/usr/sbin/sysctl", "-n", name}), net.dir,
                   net.dir / "sysctl.err");
    c.value("__end__", 5s);
    c.wait();
    auto value = c.out.substr(0, c.out.find('\n'));
    return value.empty() ? "unknown" : value;
}

// Raises the most a TCP socket may buffer to `bytes` on every host. The kernel's default send
// maximum (4 MiB, counting each segment's bookkeeping too) holds a TCP connection to about
// 2.5 MiB in flight without segmentation offload, far below an 80 ms gigabit path's 10 MB.
void raiseTcpBuffers(const network& net, const std::string& bytes) {
    for (const char* role : {"a", "b", "relay"}) {
        bench::child c(
            inNamespace(net.ns(role), {"/usr/sbin/sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 " + bytes,
                                       "net.ipv4.tcp_rmem=4096 131072 " + bytes}),
            net.dir, net.dir / "sysctl.err");
        if (c.wait() != 0) bench::fail("sysctl in " + net.ns(role));
    }
}

struct cellResult {
    bool ok = false;
    std::string error;
    double mib = 0, seconds = 0, cpu = 0;
};

// The two ends of one cell as processes: ours (this program in its roles) or js-libp2p's.
cellResult runCell(const network& net, const std::string& self, const std::string& node,
                   const std::map<std::string, std::string>& relayAddress, const std::string& stack,
                   const std::string& path, uint64_t bytes, double limit) {
    const bool js = stack.rfind("js-", 0) == 0;
    const bool quic = stack.find("quic") != std::string::npos;
    const std::string relay = relayAddress.at(quic ? "quic" : "tcp");
    const std::string listenDirect = quic ? "/ip4/198.51.100.10/udp/0/quic-v1" : "/ip4/198.51.100.10/tcp/0";
    const std::string listenBehind = quic ? "/ip4/10.10.2.2/udp/0/quic-v1" : "/ip4/10.10.2.2/tcp/0";
    const bool relayed = path == "relay";
    const std::string receiverNs = net.ns(relayed ? "b" : "relay");
    const std::string listen = relayed ? listenBehind : listenDirect;
    const std::string jsPeer = sourceDir + "/tests/interop/peer.js";
    const std::string jsTransport = quic ? "quic" : "tcp";

    std::vector<std::string> receiverArgs;
    if (js) {
        receiverArgs = {node, jsPeer, "--transport", jsTransport, "--listen", listen};
        if (relayed) receiverArgs.insert(receiverArgs.end(), {"--reserve", relay});
    } else {
        receiverArgs = {self, "--role", "receive", "--stack", stack, "--listen", listen};
        if (relayed) receiverArgs.insert(receiverArgs.end(), {"--reserve", relay});
    }
    cellResult r;
    bench::child receiver(inNamespace(receiverNs, receiverArgs), net.dir, net.dir / "receiver.err");
    auto address = receiver.value(js && relayed ? "CIRCUIT" : "ADDR", connectLimit);
    if (!address) {
        r.error = "the receiver did not start; see " + (net.dir / "receiver.err").string();
        return r;
    }
    std::vector<std::string> senderArgs;
    if (js) {
        senderArgs = {node,           jsPeer,
                      "--transport",  jsTransport,
                      "--dial",       *address,
                      "--run",        fmt::format("sink:{}", bytes),
                      "--sink-limit", fmt::format("{}", limit)};
    } else {
        senderArgs = {self,
                      "--role",
                      "send",
                      "--stack",
                      stack,
                      "--to",
                      *address,
                      "--bytes",
                      fmt::format("{}", bytes),
                      "--limit",
                      fmt::format("{}", limit)};
    }
    bench::child sender(inNamespace(net.ns("a"), senderArgs), net.dir, net.dir / "sender.err");
    const auto answerLimit = std::chrono::seconds(static_cast<long>(limit) + 120);
    if (js) {
        auto seconds = sender.value("SINK_SECONDS", answerLimit);
        auto sent = sender.value("SINK_BYTES", 1s);
        auto check = sender.value("SINK", 1s);
        if (seconds && sent && check == "ok") {
            r.ok = true;
            r.mib = std::atof(sent->c_str()) / bench::MiB;
            r.seconds = std::atof(seconds->c_str());
        } else {
            r.error = "js sender: " + sender.out;
        }
    } else {
        auto result = sender.value("RESULT", answerLimit);
        if (result) {
            std::istringstream in(*result);
            double count = 0;
            in >> count >> r.seconds;
            r.mib = count / bench::MiB;
            r.ok = r.seconds > 0;
        } else {
            r.error = "sender failed; see " + (net.dir / "sender.err").string();
        }
    }
    sender.stop();
    receiver.stop();
    r.cpu = cpuSeconds(sender.usage) + cpuSeconds(receiver.usage);
    return r;
}

struct relayInfo {
    std::unique_ptr<bench::child> process;
    std::map<std::string, std::string> address;  // "tcp", "quic"
    std::string coordinator = "http://198.51.100.10:8088";
};

relayInfo startRelay(const network& net, const std::string& moravine) {
    relayInfo relay;
    relay.process = std::make_unique<bench::child>(
        inNamespace(net.ns("relay"), {moravine, "relay", "--tcp", "0", "--udp", "0", "--http",
                                      "198.51.100.10:8088", "--key", (net.dir / "relay.key").string()}),
        net.dir, net.dir / "relay.err");
    if (!relay.process->value("COORDINATOR", connectLimit)) bench::fail("the relay did not start");
    std::istringstream in(relay.process->out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RELAY_ADDR=/ip4/198.51.100.10/tcp/", 0) == 0) relay.address["tcp"] = line.substr(11);
        if (line.rfind("RELAY_ADDR=/ip4/198.51.100.10/udp/", 0) == 0 &&
            line.find("/quic-v1/") != std::string::npos)
            relay.address["quic"] = line.substr(11);
    }
    if (!relay.address.count("tcp") || !relay.address.count("quic"))
        bench::fail("the relay printed no public TCP and QUIC addresses:\n" + relay.process->out);
    return relay;
}

const char* stackName(const std::string& stack) {
    if (stack == "noise") return "TCP+Noise+yamux";
    if (stack == "tls") return "TCP+TLS+yamux";
    if (stack == "quic") return "QUIC v1";
    if (stack == "quic-reno") return "QUIC v1 Reno";
    if (stack == "quic-cubic") return "QUIC v1 Cubic";
    if (stack == "quic-bbr") return "QUIC v1 BBR";
    if (stack == "quic-bbr2") return "QUIC v1 BBRv2";
    if (stack == "js-noise") return "js TCP+Noise+yamux";
    if (stack == "js-quic") return "js QUIC v1";
    return stack.c_str();
}

void shapeLink(const network& net, double rate, double loss, double rtt) {
    net.script({"shape", net.prefix, "ra", fmt::format("{}", rate), fmt::format("{:.2f}", loss),
                fmt::format("{}", rtt / 2), LINK_DELAY_BINARY});
}

void runGrid(int argc, char** argv, const std::string& self, const std::string& moravine,
             const fs::path& dir) {
    const auto stacks = split(bench::option(argc, argv, "stacks", "noise,tls,quic,js-noise,js-quic"));
    const auto paths = split(bench::option(argc, argv, "paths", "direct,relay"));
    const auto rates = split(bench::option(argc, argv, "rates", "100,1000"));
    const auto losses = split(bench::option(argc, argv, "loss", "0,1,3"));
    const auto rtts = split(bench::option(argc, argv, "rtt", "0,20,80"));
    const uint64_t bytes = std::stoull(bench::option(argc, argv, "mib", "256")) << 20;
    const double limit = std::atof(bench::option(argc, argv, "limit", "30").c_str());
    const std::string node = bench::option(argc, argv, "node", "/usr/bin/node");

    network net{fmt::format("mvlinks{}", getpid()), dir};
    net.script({"up", net.prefix, "cone", "cone"});
    struct cleanup {
        const network& net;
        ~cleanup() {
            try {
                net.script({"down", net.prefix});
            } catch (...) {
            }
        }
    } down{net};
    auto relay = startRelay(net, moravine);

    if (auto bytes = bench::option(argc, argv, "tcp-buffers", ""); !bytes.empty())
        raiseTcpBuffers(net, bytes);
    fmt::print("TCP of the hosts: congestion control {}, send buffer {}, receive buffer {}\n",
               sysctlOf(net, "a", "net.ipv4.tcp_congestion_control"), sysctlOf(net, "a", "net.ipv4.tcp_wmem"),
               sysctlOf(net, "a", "net.ipv4.tcp_rmem"));
    fmt::print(
        "one stream of up to {} MiB (at most {} s) from behind a shaped router; rtt and loss added by it\n",
        bytes >> 20, limit);
    fmt::print("{:<19} {:<7} {:>6} {:>5} {:>5} {:>8} {:>8} {:>7} {:>9} {:>10}\n", "stack", "path", "Mbit/s",
               "loss%", "rtt", "MiB", "MB/s", "of cap", "retrans%", "CPU s/GiB");
    std::fflush(stdout);
    for (const auto& rate : rates)
        for (const auto& loss : losses)
            for (const auto& rtt : rtts) {
                shapeLink(net, std::atof(rate.c_str()), std::atof(loss.c_str()), std::atof(rtt.c_str()));
                for (const auto& path : paths)
                    for (const auto& stack : stacks) {
                        auto before = countersOf(net, "a");
                        auto r = runCell(net, self, node, relay.address, stack, path, bytes, limit);
                        auto after = countersOf(net, "a");
                        if (!r.ok) {
                            fmt::print("{:<19} {:<7} {:>6} {:>5} {:>5} failed: {}\n", stackName(stack), path,
                                       rate, loss, rtt, r.error);
                            std::fflush(stdout);
                            continue;
                        }
                        const double mbs = r.mib / r.seconds;
                        const double share = mbs * bench::MiB * 8 / 1e6 / std::atof(rate.c_str());
                        const double segments = after.out - before.out;
                        std::string retrans =
                            stack.find("quic") != std::string::npos || segments <= 0
                                ? "-"
                                : fmt::format("{:.2f}",
                                              100 * (after.retransmitted - before.retransmitted) / segments);
                        fmt::print(
                            "{:<19} {:<7} {:>6} {:>5} {:>5} {:>8.0f} {:>8.2f} {:>6.0f}% {:>9} {:>10.1f}\n",
                            stackName(stack), path, rate, loss, rtt, r.mib, mbs, 100 * share, retrans,
                            r.cpu / (r.mib / 1024));
                        std::fflush(stdout);
                    }
            }
}

// Whole transfers: `moravine send` behind router a, `moravine receive` behind router b.
void runTransfers(int argc, char** argv, const std::string& moravine, const fs::path& dir) {
    const uint64_t bytes = std::stoull(bench::option(argc, argv, "transfer-mib", "64")) << 20;
    const fs::path file = dir / "payload.bin";
    bench::writeRandomFile(file, bytes);
    fmt::print(
        "moravine send -> receive of {} MiB, 100 Mbit/s, 1% loss, 40 ms round trip on the sender's router\n",
        bytes >> 20);
    fmt::print("{:<9} {:<7} {:>8} {:>7} {:>10}\n", "NAT a", "route", "MB/s", "of cap", "CPU s/GiB");
    for (const char* natA : {"cone", "symmetric"}) {
        network net{fmt::format("mvlinkt{}", getpid()), dir};
        net.script({"up", net.prefix, natA, "cone"});
        struct cleanup {
            const network& net;
            ~cleanup() {
                try {
                    net.script({"down", net.prefix});
                } catch (...) {
                }
            }
        } down{net};
        shapeLink(net, 100, 1, 40);
        auto relay = startRelay(net, moravine);
        fs::remove_all(dir / "received");
        fs::create_directories(dir / "received");
        bench::child sender(
            inNamespace(net.ns("a"),
                        {moravine, "send", "--file", file.string(), "--relay", relay.address["tcp"],
                         "--coordinator", relay.coordinator, "--key", (dir / "sender.key").string()}),
            dir, dir / "send.err");
        auto code = sender.value("CODE", connectLimit);
        if (!code) bench::fail("the sender printed no code");
        const auto start = bench::clock_type::now();
        bench::child receiver(
            inNamespace(net.ns("b"), {moravine, "receive", "--code", *code, "--relay", relay.address["tcp"],
                                      "--coordinator", relay.coordinator, "--key",
                                      (dir / "receiver.key").string(), "--out", (dir / "received").string()}),
            dir, dir / "receive.err");
        auto digest = receiver.value("SHA256", 3600s);
        const double seconds = bench::seconds(bench::clock_type::now() - start);
        auto route = receiver.value("ROUTE", 1s);
        // The receiver is done once it printed its digest; the sender keeps offering its file
        // until it is stopped.
        receiver.stop();
        sender.stop();
        if (!digest) {
            fmt::print("{:<9} failed; see {}\n", natA, (dir / "receive.err").string());
            continue;
        }
        const double mbs = static_cast<double>(bytes) / bench::MiB / seconds;
        fmt::print("{:<9} {:<7} {:>8.2f} {:>6.0f}% {:>10.1f}\n", natA, route.value_or("?"), mbs,
                   100 * mbs * bench::MiB * 8 / 1e8,
                   (cpuSeconds(sender.usage) + cpuSeconds(receiver.usage)) / (bytes / bench::MiB / 1024));
        std::fflush(stdout);
    }
}

bool flag(int argc, char** argv, const std::string& name) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == "--" + name) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    moravine::tuneAllocatorForStreaming();
    signal(SIGPIPE, SIG_IGN);
    try {
        const std::string role = bench::option(argc, argv, "role", "");
        const std::string stack = bench::option(argc, argv, "stack", "tls");
        if (role == "receive")
            return runReceiver(stack, bench::option(argc, argv, "listen", ""),
                               bench::option(argc, argv, "reserve", ""));
        if (role == "send")
            return runSender(stack, bench::option(argc, argv, "to", ""),
                             std::stoull(bench::option(argc, argv, "bytes", "0")),
                             std::atof(bench::option(argc, argv, "limit", "30").c_str()));

        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string moravine = bench::option(argc, argv, "moravine", bench::defaultBinary().string());
        bench::scratchFolder dir(argc, argv, "links");
        if (!flag(argc, argv, "transfer-only")) runGrid(argc, argv, self, moravine, dir.path);
        if (flag(argc, argv, "transfer") || flag(argc, argv, "transfer-only"))
            runTransfers(argc, argv, moravine, dir.path);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "links: " << e.what() << std::endl;
        return 1;
    }
}
