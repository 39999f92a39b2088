// Coordinator scaling: 64 clients, each on kept-alive loopback connections, create a transfer
// and claim it, over and over, against real `moravine relay` processes: one relay with its
// registry in memory, one relay with its registry in Redis, and two relays sharing one Redis
// (each client then creates through one relay and claims through the other). Prints creates
// and claims per second, the median and 99th percentile time of a claim, and how much two
// relays with Redis gain over one. Every process (clients, relays, redis-server) shares this
// machine's cores, so it also prints the CPU time the relays and Redis spent per create and
// claim, and from it the rate each setup would reach with a core for every relay and for Redis
// (relays scale until Redis, which runs commands on one thread, is busy).
//
//   coordinator_scaling [--seconds 3] [--clients 64] [--binary build/release/src/moravine]

#include "bench/bench_support.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <sstream>

namespace {

const std::string peer = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

struct setup {
    const char* name;
    int relays;
    bool redis;
};

struct figures {
    double createsPerSecond = 0;
    double claimsPerSecond = 0;
    double claimMedianMs = 0;
    double claimP99Ms = 0;
    long failures = 0;
    double relayCpuUs = 0;  // CPU time of all relays per create and claim, in microseconds
    double redisCpuUs = 0;  // the same for redis-server
};

// User and system CPU time a process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The fields after the command name (which may hold spaces) start after its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// redis-server on a free loopback port, without persistence, up to its ready line.
std::unique_ptr<bench::child> startRedis(const bench::fs::path& dir, int port) {
    auto server = std::make_unique<bench::child>(
        std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port), "--bind",
                                 "127.0.0.1", "--save", "", "--appendonly", "no", "--logfile",
                                 (dir / "redis.log").string()},
        dir, dir / "redis.err");
    // The server is up once it accepts a connection and answers PING.
    const auto deadline = bench::clock_type::now() + std::chrono::seconds(30);
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bool up = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (up) {
            bench::sendAll(s, "PING\r\n");
            char reply[16] = {};
            up = read(s, reply, sizeof reply - 1) > 0 && std::string_view(reply).starts_with("+PONG");
        }
        close(s);
        if (up) return server;
        if (bench::clock_type::now() >= deadline) throw std::runtime_error("redis-server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int portOf(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
}

figures run(const setup& s, const bench::fs::path& binary, const bench::fs::path& dir, int clients,
            double runSeconds) {
    std::unique_ptr<bench::child> redis;
    // The clients all come from 127.0.0.1: budgets wide enough for all of them together, still
    // checked and charged on every request.
    std::vector<std::string> extra{"--creates", "1000000000", "--client-share", "1000000000"};
    if (s.redis) {
        const int port = bench::freeTcpPort();
        redis = startRedis(dir, port);
        extra.insert(extra.end(), {"--registry", "redis://127.0.0.1:" + std::to_string(port) + "/0"});
    }
    std::vector<std::unique_ptr<bench::relayChild>> relays;
    for (int i = 0; i < s.relays; ++i) {
        const auto relayDir = dir / ("relay" + std::to_string(i));
        bench::fs::create_directories(relayDir);
        relays.push_back(std::make_unique<bench::relayChild>(binary, relayDir, extra));
    }
    const std::string createBody = R"({"peerId":")" + peer +
                                   R"(","addresses":["/ip4/203.0.113.7/tcp/4001/p2p/)" + peer +
                                   R"("],"name":"holiday-photos.zip","size":1048576})";

    std::atomic<long> creates{0};
    std::atomic<long> claims{0};
    std::atomic<long> failures{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<double> claimMs;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // Home relay for creates; with two relays, claims go to the other one. One connection
            // per client and relay keeps within the coordinator's 64 connections per address.
            bench::keptAliveClient home(portOf(relays[c % s.relays]->coordinator));
            std::optional<bench::keptAliveClient> other;
            if (s.relays > 1) other.emplace(portOf(relays[(c + 1) % s.relays]->coordinator));
            bench::keptAliveClient& claimer = other ? *other : home;
            std::vector<double> mine;
            while (!stop) {
                auto [status, body] = home.post("/v1/transfers", createBody);
                if (status != 201) {
                    if (measuring) ++failures;
                    continue;
                }
                const auto started = bench::clock_type::now();
                auto [claimStatus, claimed] =
                    claimer.post("/v1/transfers/" + bench::codeOf(body) + "/claim", "{}");
                const double ms = bench::seconds(bench::clock_type::now() - started) * 1000;
                if (!measuring) continue;
                ++creates;
                if (claimStatus == 200) {
                    ++claims;
                    mine.push_back(ms);
                } else {
                    ++failures;
                }
            }
            std::lock_guard lock(mu);
            claimMs.insert(claimMs.end(), mine.begin(), mine.end());
        });
    }
    // A short warm-up: connections made, scripts loaded, pools filled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto relayCpu = [&] {
        double total = 0;
        for (const auto& r : relays) total += cpuSeconds(r->process->pid);
        return total;
    };
    const double relayCpuBefore = relayCpu();
    const double redisCpuBefore = redis ? cpuSeconds(redis->pid) : 0;
    measuring = true;
    const auto started = bench::clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(runSeconds));
    measuring = false;
    const double elapsed = bench::seconds(bench::clock_type::now() - started);
    const double relayCpuSpent = relayCpu() - relayCpuBefore;
    const double redisCpuSpent = redis ? cpuSeconds(redis->pid) - redisCpuBefore : 0;
    stop = true;
    for (auto& t : threads) t.join();

    figures f;
    f.createsPerSecond = creates / elapsed;
    f.claimsPerSecond = claims / elapsed;
    f.failures = failures;
    if (claims > 0) {
        f.relayCpuUs = relayCpuSpent * 1e6 / double(claims);
        f.redisCpuUs = redisCpuSpent * 1e6 / double(claims);
    }
    std::sort(claimMs.begin(), claimMs.end());
    if (!claimMs.empty()) {
        f.claimMedianMs = claimMs[claimMs.size() / 2];
        f.claimP99Ms = claimMs[std::min(claimMs.size() - 1, claimMs.size() * 99 / 100)];
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double runSeconds = std::stod(bench::option(argc, argv, "seconds", "3"));
    const int clients = std::stoi(bench::option(argc, argv, "clients", "64"));
    const bench::fs::path binary = bench::option(argc, argv, "binary", bench::defaultBinary().string());
    bench::scratchFolder scratch(argc, argv, "coordinator-scaling");

    const setup setups[] = {
        {"1 relay, memory", 1, false},
        {"1 relay, Redis", 1, true},
        {"2 relays, Redis", 2, true},
    };
    fmt::print("coordinator scaling, {} clients, {} s per setup, {} cores\n", clients, runSeconds,
               std::thread::hardware_concurrency());
    fmt::print("{:<18} {:>10} {:>10} {:>11} {:>11} {:>11} {:>11} {:>12}\n", "setup", "creates/s", "claims/s",
               "claim p50", "claim p99", "relay CPU", "Redis CPU", "a core each");
    fmt::print("{:<18} {:>10} {:>10} {:>11} {:>11} {:>11} {:>11} {:>12}\n", "", "", "", "ms", "ms", "us/pair",
               "us/pair", "pairs/s");
    std::vector<figures> all;
    std::vector<double> projected;
    for (const auto& s : setups) {
        const auto dir = scratch.path / s.name;
        bench::fs::create_directories(dir);
        figures f = run(s, binary, dir, clients, runSeconds);
        // Each relay on a core of its own handles 1e6 / (its share of the CPU time) pairs a
        // second; Redis at most 1e6 / its CPU time.
        double rate = f.relayCpuUs > 0 ? 1e6 * s.relays / f.relayCpuUs : 0;
        if (f.redisCpuUs > 0) rate = std::min(rate, 1e6 / f.redisCpuUs);
        projected.push_back(rate);
        fmt::print("{:<18} {:>10.0f} {:>10.0f} {:>11.2f} {:>11.2f} {:>11.0f} {:>11.0f} {:>12.0f}{}\n", s.name,
                   f.createsPerSecond, f.claimsPerSecond, f.claimMedianMs, f.claimP99Ms, f.relayCpuUs,
                   f.redisCpuUs, rate, f.failures ? fmt::format("  ({} failed)", f.failures) : "");
        all.push_back(f);
    }
    if (all[1].claimsPerSecond > 0 && projected[1] > 0)
        fmt::print(
            "2 relays with Redis / 1 relay with Redis: {:.2f}x measured on {} cores, {:.2f}x with a core "
            "each\n",
            all[2].claimsPerSecond / all[1].claimsPerSecond, std::thread::hardware_concurrency(),
            projected[2] / projected[1]);
    return 0;
}
