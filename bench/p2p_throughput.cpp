// Two-process throughput of one stream: raw loopback TCP, and our libp2p stack over
// TCP+Noise+yamux and TCP+TLS+yamux. The driver sends; a child process it starts receives.
//
//   p2p_throughput [--bytes N] [--stacks raw,noise,tls]
//
// Prints, per stack, the rate in MB/s (1 MB = 1,048,576 bytes), the ratio to raw TCP and the
// peak RSS of both processes.

#include "p2p/host/host_builder.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <future>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace p2p;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr const char* benchProtocol = "/moravine-bench/sink/1.0.0";
constexpr size_t bufferSize = 4 << 20;

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == "--" + name) return argv[i + 1];
    return fallback;
}

// The receiving child: prints where it listens, receives one stream to its end, answers with
// its peak RSS, and exits.
int serve(const std::string& stack) {
    std::vector<uint8_t> buffer(bufferSize);
    if (stack == "raw") {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        std::cout << "ADDR=" << acceptor.local_endpoint().port() << std::endl;
        auto socket = acceptor.accept();
        error_code ec;
        while (!ec) socket.read_some(asio::buffer(buffer), ec);
        std::string answer = fmt::format("{}\n", peakRssKiB());
        asio::write(socket, asio::buffer(answer), ec);
        return 0;
    }
    hostOptions options(privateKey::generateEd25519().value());
    options.enableTls = stack == "tls";
    options.enableNoise = stack == "noise";
    options.listenAddresses.push_back(multiaddr::fromString("/ip4/127.0.0.1/tcp/0").value());
    auto h = newHost(std::move(options)).value();
    std::promise<void> finished;
    h->setStreamHandler(benchProtocol, [&](blockingStream s) {
        while (true) {
            auto r = s.read(buffer);
            if (r.ec) break;
        }
        std::string answer = fmt::format("{}\n", peakRssKiB());
        s.write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
        s.close();
        finished.set_value();
    });
    std::cout << "ADDR=" << h->listenAddresses().front().toString() << "/p2p/" << h->id().toString() << std::endl;
    finished.get_future().wait();
    h->close();
    return 0;
}

struct child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

child startReceiver(const char* self, const std::string& stack) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(self, self, "--serve", stack.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    return {pid, fdopen(fds[0], "r")};
}

std::string readLine(FILE* f) {
    char line[1024];
    if (!fgets(line, sizeof line, f)) return "";
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

struct outcome {
    double seconds = 0;
    long receiverRssKiB = 0;
};

outcome sendRaw(const std::string& port, uint64_t bytes, const std::vector<uint8_t>& data) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
    auto start = clock_type::now();
    for (uint64_t sent = 0; sent < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), bytes - sent));
        asio::write(socket, asio::buffer(data.data(), n));
        sent += n;
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    asio::streambuf answer;
    error_code ec;
    asio::read_until(socket, answer, '\n', ec);
    outcome o;
    o.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::istream(&answer) >> o.receiverRssKiB;
    return o;
}

outcome sendStack(const std::string& stack, const std::string& address, uint64_t bytes,
                  const std::vector<uint8_t>& data) {
    hostOptions options(privateKey::generateEd25519().value());
    options.enableTls = stack == "tls";
    options.enableNoise = stack == "noise";
    auto h = newHost(std::move(options)).value();
    auto addr = multiaddr::fromString(address).value();
    auto split = addr.splitPeerId();
    if (auto ec = h->connect(*split.peer, {split.transport}, std::chrono::seconds(15)))
        throw std::runtime_error("connect: " + ec.message());
    auto s = h->newStream(*split.peer, {benchProtocol}).value();
    auto start = clock_type::now();
    for (uint64_t sent = 0; sent < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), bytes - sent));
        if (auto ec = s.write(std::span(data.data(), n))) throw std::runtime_error("write: " + ec.message());
        sent += n;
    }
    s.closeWrite();
    std::string answer;
    uint8_t c = 0;
    while (s.read(std::span(&c, 1)).count == 1 && c != '\n') answer += static_cast<char>(c);
    outcome o;
    o.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    o.receiverRssKiB = answer.empty() ? 0 : std::stol(answer);
    s.close();
    h->close();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);

    uint64_t bytes = std::stoull(option(argc, argv, "bytes", std::to_string(1ull << 30)));
    std::string stacks = option(argc, argv, "stacks", "raw,noise,tls");
    std::vector<uint8_t> data(bufferSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);

    fmt::print("one stream of {} MiB over loopback, sender and receiver in two processes\n", bytes >> 20);
    fmt::print("{:<8} {:>10} {:>10} {:>16} {:>18}\n", "stack", "MB/s", "vs raw", "sender RSS MiB", "receiver RSS MiB");
    double rawRate = 0;
    size_t start = 0;
    while (start < stacks.size()) {
        size_t comma = stacks.find(',', start);
        std::string stack = stacks.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? stacks.size() : comma + 1;

        child receiver = startReceiver(argv[0], stack);
        std::string addr = readLine(receiver.out);
        if (addr.rfind("ADDR=", 0) != 0) {
            fmt::print("{:<8} receiver failed to start\n", stack);
            continue;
        }
        addr = addr.substr(5);
        outcome o = stack == "raw" ? sendRaw(addr, bytes, data) : sendStack(stack, addr, bytes, data);
        int status = 0;
        waitpid(receiver.pid, &status, 0);
        fclose(receiver.out);
        double rate = static_cast<double>(bytes) / (1 << 20) / o.seconds;
        if (stack == "raw") rawRate = rate;
        fmt::print("{:<8} {:>10.2f} {:>9.0f}% {:>16.1f} {:>18.1f}\n", stack, rate,
                   rawRate > 0 ? 100 * rate / rawRate : 0.0, peakRssKiB() / 1024.0, o.receiverRssKiB / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}
