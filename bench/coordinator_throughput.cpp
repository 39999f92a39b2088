// Coordinator throughput: 64 clients, each on a kept-alive loopback connection, create a
// transfer and claim it, over and over, against a coordinator already holding 0, 10,000 and
// 100,000 live records. Prints creates and claims per second and the process's resident size
// for each. The coordinator runs in this process with the relay's server settings and its
// budgets on, each client counted as one of its own (loopback is the trusted proxy, and each
// client names its own address); the budgets are wide enough that none of them is refused, so
// the figures show what checking and charging them costs. The clients are plain blocking
// sockets on threads of their own.
//
//   coordinator_throughput [--seconds 3] [--clients 64]

#include "bench/bench_support.hpp"
#include "src/coordinator/memory_registry.hpp"
#include "src/coordinator/service.hpp"
#include "src/http/server.hpp"

#include <atomic>

namespace {

const std::string peer = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const double runSeconds = std::stod(bench::option(argc, argv, "seconds", "3"));
    const int clients = std::stoi(bench::option(argc, argv, "clients", "64"));
    const std::string createBody = R"({"peerId":")" + peer +
                                   R"(","addresses":["/ip4/203.0.113.7/tcp/4001/p2p/)" + peer +
                                   R"("],"name":"holiday-photos.zip","size":1048576})";

    fmt::print("coordinator throughput, {} clients, {} s per step\n", clients, runSeconds);
    fmt::print("{:>14} {:>12} {:>12} {:>14}\n", "live records", "creates/s", "claims/s", "resident MiB");
    for (size_t live : {size_t{0}, size_t{10'000}, size_t{100'000}}) {
        moravine::memoryRegistry transfers;
        for (size_t i = 0; i < live; ++i) {
            auto made = transfers.create(peer, {"/ip4/203.0.113.7/tcp/4001"}, "holiday-photos.zip", 1048576,
                                         "", "", 0);
            if (!made) throw std::runtime_error(made.err().text());
        }
        moravine::coordinatorOptions guards;
        guards.trustedProxy = boost::asio::ip::make_address("127.0.0.1");
        guards.limits.creates = moravine::perMinute(1'000'000'000);
        guards.limits.createKiB = moravine::recordShare(1'000'000'000);
        moravine::http::serverOptions options = moravine::coordinatorServerOptions(16384);
        options.uncappedClients.push_back(*guards.trustedProxy);
        moravine::http::server server(moravine::coordinatorHandler(transfers, guards), options);
        if (auto err = server.listen("127.0.0.1:0")) throw std::runtime_error(err.text());
        server.start();
        const int port = std::stoi(server.address().substr(server.address().rfind(':') + 1));

        std::atomic<long> creates{0};
        std::atomic<long> claims{0};
        std::atomic<long> failures{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                bench::keptAliveClient conn(port, fmt::format("198.18.0.{}", c + 1));
                while (!stop) {
                    auto [status, body] = conn.post("/v1/transfers", createBody);
                    if (status != 201) {
                        ++failures;
                        continue;
                    }
                    ++creates;
                    auto [claimStatus, claimed] =
                        conn.post("/v1/transfers/" + bench::codeOf(body) + "/claim", "{}");
                    if (claimStatus == 200) {
                        ++claims;
                    } else {
                        ++failures;
                    }
                }
            });
        }
        auto started = bench::clock_type::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(runSeconds));
        stop = true;
        for (auto& t : threads) t.join();
        double elapsed = bench::seconds(bench::clock_type::now() - started);
        fmt::print("{:>14} {:>12.0f} {:>12.0f} {:>14.1f}{}\n", live, creates / elapsed, claims / elapsed,
                   residentKiB() / 1024.0, failures ? fmt::format("  ({} failed)", failures.load()) : "");
        server.shutdown();
    }
    return 0;
}
