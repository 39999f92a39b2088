// Two-process throughput of one stream over loopback: raw TCP, and our libp2p stack over
// TCP+Noise+yamux, TCP+TLS+yamux and QUIC v1. For each stack the driver starts a receiving
// process and a sending process, so each peak RSS belongs to that stack alone.
//
//   p2p_throughput [--bytes N] [--stacks raw,noise,tls,quic]
//
// Prints, per stack, the rate in MB/s (1 MB = 1,048,576 bytes), the ratio to raw TCP and the
// peak RSS of both processes.

#include "p2p/blocking/host_builder.hpp"
#include "src/util/allocator.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace p2p;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr const char* benchProtocol = "/moravine-bench/sink/1.0.0";
// Each write hands the stack this much; large enough that per-call overhead does not count.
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

hostOptions stackOptions(const std::string& stack) {
    hostOptions options(privateKey::generateEd25519().value());
    options.enableTls = stack != "noise";
    options.enableNoise = stack == "noise";
    options.enableQuic = stack == "quic";
    return options;
}

// Waits until the driver closes our standard input: the sender has its answer by then, so
// closing the host cannot cut the answer short.
void waitForDriver() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

// The receiving process: prints where it listens, receives one stream to its end, answers
// with its peak RSS, and exits when the driver says so.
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
        waitForDriver();
        return 0;
    }
    auto options = stackOptions(stack);
    options.listenAddresses.push_back(
        multiaddr::fromString(stack == "quic" ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0")
            .value());
    auto h = newHost(std::move(options)).value();
    h->setStreamHandler(benchProtocol, [&](blockingStream s) {
        while (!s.read(buffer).ec) {
        }
        std::string answer = fmt::format("{}\n", peakRssKiB());
        s.write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
        s.close();
    });
    std::cout << "ADDR=" << h->listenAddresses().front().toString() << "/p2p/" << h->id().toString()
              << std::endl;
    waitForDriver();
    h->close();
    return 0;
}

struct outcome {
    double seconds = 0;
    long receiverRssKiB = 0;
};

std::vector<uint8_t> payload() {
    std::vector<uint8_t> data(bufferSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    return data;
}

outcome sendRaw(const std::string& port, uint64_t bytes) {
    auto data = payload();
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

// Connects first, so the timed part is the stream alone: the bytes and the receiver's answer.
outcome sendStack(const std::string& stack, const std::string& address, uint64_t bytes) {
    auto data = payload();
    auto h = newHost(stackOptions(stack)).value();
    auto split = multiaddr::fromString(address).value().splitPeerId();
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
    if (answer.empty()) throw std::runtime_error("no answer from the receiver");
    o.receiverRssKiB = std::stol(answer);
    s.close();
    h->close();
    return o;
}

// The sending process: one line "seconds senderRssKiB receiverRssKiB", or "error ...".
int send(const std::string& stack, const std::string& address, uint64_t bytes) {
    try {
        outcome o = stack == "raw" ? sendRaw(address, bytes) : sendStack(stack, address, bytes);
        std::cout << fmt::format("{} {} {}", o.seconds, peakRssKiB(), o.receiverRssKiB) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
        return 1;
    }
}

struct child {
    pid_t pid = -1;
    FILE* out = nullptr;
    int in = -1;  // the child's standard input; closing it tells the child to finish

    std::string readLine() {
        char line[1024];
        if (!fgets(line, sizeof line, out)) return "";
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

    void finish() {
        if (in >= 0) close(in);
        int status = 0;
        waitpid(pid, &status, 0);
        fclose(out);
    }
};

child start(std::vector<std::string> args) {
    int outPipe[2];
    int inPipe[2];
    if (pipe(outPipe) != 0 || pipe(inPipe) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(inPipe[0], 0);
        for (int fd : {outPipe[0], outPipe[1], inPipe[0], inPipe[1]}) close(fd);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(inPipe[0]);
    return {pid, fdopen(outPipe[0], "r"), inPipe[1]};
}

const char* stackName(const std::string& stack) {
    if (stack == "raw") return "raw TCP";
    if (stack == "noise") return "TCP+Noise+yamux";
    if (stack == "tls") return "TCP+TLS+yamux";
    if (stack == "quic") return "QUIC v1";
    return stack.c_str();
}

}  // namespace

int main(int argc, char** argv) {
    // The same heap settings as the moravine executable.
    moravine::tuneAllocatorForStreaming();
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
    if (argc == 5 && std::string(argv[1]) == "--send") return send(argv[2], argv[3], std::stoull(argv[4]));

    uint64_t bytes = std::stoull(option(argc, argv, "bytes", std::to_string(1ull << 30)));
    std::string stacks = option(argc, argv, "stacks", "raw,noise,tls,quic");

    fmt::print("one stream of {} MiB over loopback, sender and receiver in two processes per stack\n",
               bytes >> 20);
    fmt::print("{:<16} {:>10} {:>8} {:>16} {:>18}\n", "stack", "MB/s", "vs raw", "sender RSS MiB",
               "receiver RSS MiB");
    std::fflush(stdout);
    double rawRate = 0;
    std::istringstream list(stacks);
    for (std::string stack; std::getline(list, stack, ',');) {
        child receiver = start({argv[0], "--serve", stack});
        std::string addr = receiver.readLine();
        if (addr.rfind("ADDR=", 0) != 0) {
            fmt::print("{:<16} receiver failed to start\n", stackName(stack));
            receiver.finish();
            continue;
        }
        child sender = start({argv[0], "--send", stack, addr.substr(5), std::to_string(bytes)});
        std::istringstream result(sender.readLine());
        sender.finish();
        double seconds = 0;
        long senderRss = 0;
        long receiverRss = 0;
        bool measured = (result >> seconds >> senderRss >> receiverRss) && seconds > 0;
        // A receiver whose sender failed may still wait for a connection.
        if (!measured) kill(receiver.pid, SIGKILL);
        receiver.finish();
        if (!measured) {
            fmt::print("{:<16} failed: {}\n", stackName(stack), result.str());
            continue;
        }
        double rate = static_cast<double>(bytes) / (1 << 20) / seconds;
        if (stack == "raw") rawRate = rate;
        std::string ratio = rawRate > 0 ? fmt::format("{:.0f}%", 100 * rate / rawRate) : "-";
        fmt::print("{:<16} {:>10.1f} {:>8} {:>16.1f} {:>18.1f}\n", stackName(stack), rate, ratio,
                   senderRss / 1024.0, receiverRss / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}
