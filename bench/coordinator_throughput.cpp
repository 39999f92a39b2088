// Coordinator throughput: 64 clients, each on a kept-alive loopback connection, create a
// transfer and claim it, over and over, against a coordinator already holding 0, 10,000 and
// 100,000 live records. Prints creates and claims per second and the process's resident size
// for each. The coordinator runs in this process with the relay's server settings; the clients
// are plain blocking sockets on threads of their own.
//
//   coordinator_throughput [--seconds 3] [--clients 64]

#include "bench/bench_support.hpp"
#include "src/coordinator/registry.hpp"
#include "src/coordinator/service.hpp"
#include "src/util/http/server.hpp"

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

// One kept-alive connection speaking just enough HTTP/1.1 for the coordinator's replies.
class client {
public:
    explicit client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
    }
    ~client() { ::close(fd_); }

    // Sends a POST and returns the status and body of the reply.
    std::pair<int, std::string> post(const std::string& target, const std::string& body) {
        std::string request = "POST " + target +
                              " HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
        for (size_t sent = 0; sent < request.size();) {
            ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            sent += static_cast<size_t>(n);
        }
        for (;;) {
            size_t end = in_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = in_.find("Content-Length: ");
                size_t length = at < end ? std::stoul(in_.substr(at + 16)) : 0;
                if (in_.size() >= end + 4 + length) {
                    int status = std::stoi(in_.substr(9, 3));
                    std::string replyBody = in_.substr(end + 4, length);
                    in_.erase(0, end + 4 + length);
                    return {status, replyBody};
                }
            }
            char buffer[16384];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) throw std::runtime_error("recv");
            in_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string in_;
};

std::string codeOf(const std::string& body) {
    size_t at = body.find("\"code\":\"");
    return at == std::string::npos ? std::string() : body.substr(at + 8, 6);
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
        moravine::registry transfers;
        for (size_t i = 0; i < live; ++i) {
            auto made = transfers.create(peer, {"/ip4/203.0.113.7/tcp/4001"}, "holiday-photos.zip", 1048576,
                                         "", "", 0);
            if (!made) throw std::runtime_error(made.err().text());
        }
        moravine::http::server server(moravine::coordinatorHandler(transfers),
                                      moravine::coordinatorServerOptions(16384));
        if (auto err = server.listen("127.0.0.1:0")) throw std::runtime_error(err.text());
        server.start();
        const int port = std::stoi(server.address().substr(server.address().rfind(':') + 1));

        std::atomic<long> creates{0};
        std::atomic<long> claims{0};
        std::atomic<long> failures{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                client conn(port);
                while (!stop) {
                    auto [status, body] = conn.post("/v1/transfers", createBody);
                    if (status != 201) {
                        ++failures;
                        continue;
                    }
                    ++creates;
                    auto [claimStatus, claimed] = conn.post("/v1/transfers/" + codeOf(body) + "/claim", "{}");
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
