// Two-process throughput of the QUIC transport over loopback: the driver sends on one or
// more streams of one connection; a child process it starts receives.
//
//   quic_throughput [--bytes N] [--streams K]
//
// Prints the rate in MB/s (1 MB = 1,048,576 bytes) and the peak RSS of both processes. Compare
// with p2p_throughput, which measures raw TCP and TCP+Noise/TLS+yamux the same way.

#include "p2p/crypto/private_key.hpp"
#include "p2p/transport/quic/transport.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace p2p;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr size_t bufferSize = 1 << 20;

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

awaitable<void> drain(muxedStreamPtr stream, size_t& open) {
    std::vector<uint8_t> buffer(bufferSize);
    for (;;) {
        auto [ec, n] = co_await stream->asyncReadSome(asio::buffer(buffer));
        if (ec) break;
    }
    std::string answer = fmt::format("{}\n", peakRssKiB());
    co_await stream->asyncWrite(asio::buffer(answer));
    co_await stream->asyncCloseWrite();
    --open;
}

// The receiving child: prints where it listens, drains `streams` streams, answers on each
// with its peak RSS, and exits once the sender closes the connection.
int serve(size_t streams) {
    asio::io_context io;
    auto key = privateKey::generateEd25519().value();
    auto transport = quic::quicTransport::create(io.get_executor(), key).value();
    auto listener = transport->listen(multiaddr::fromString("/ip4/127.0.0.1/udp/0/quic-v1").value()).value();
    std::cout << "ADDR=" << listener->address().toString() << "/p2p/" << key.peerId().toString() << std::endl;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto [ec, c] = co_await listener->asyncAccept();
            if (ec) co_return;
            size_t open = streams;
            for (size_t i = 0; i < streams; ++i) {
                auto [acceptError, s] = co_await c->asyncAcceptStream();
                if (acceptError) co_return;
                asio::co_spawn(io, drain(s, open), asio::detached);
            }
            // The sender closes the connection once it has every answer.
            co_await c->asyncAcceptStream();
            transport->close();
        },
        asio::detached);
    io.run();
    return 0;
}

awaitable<void> send(muxedStreamPtr stream, uint64_t bytes, const std::vector<uint8_t>& data, long& rss) {
    for (uint64_t sent = 0; sent < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), bytes - sent));
        if (auto ec = co_await stream->asyncWrite(asio::buffer(data.data(), n))) {
            throw std::runtime_error("write: " + ec.message());
        }
        sent += n;
    }
    co_await stream->asyncCloseWrite();
    std::string answer;
    uint8_t c = 0;
    for (;;) {
        auto [ec, n] = co_await stream->asyncReadSome(asio::buffer(&c, 1));
        if (ec || c == '\n') break;
        answer += static_cast<char>(c);
    }
    rss = std::max(rss, answer.empty() ? 0 : std::stol(answer));
}

}  // namespace

int main(int argc, char** argv) {
    size_t streams = std::stoull(option(argc, argv, "streams", "1"));
    if (argc >= 2 && std::string(argv[1]) == "--serve") return serve(streams);
    uint64_t bytes = std::stoull(option(argc, argv, "bytes", std::to_string(1ull << 30)));

    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::string count = std::to_string(streams);
        execl(argv[0], argv[0], "--serve", "--streams", count.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[1024];
    if (!fgets(line, sizeof line, out) || std::string(line).rfind("ADDR=", 0) != 0) {
        fmt::print("receiver failed to start\n");
        return 1;
    }
    std::string address(line + 5);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    auto split = multiaddr::fromString(address).value().splitPeerId();

    std::vector<uint8_t> data(bufferSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    asio::io_context io;
    auto transport =
        quic::quicTransport::create(io.get_executor(), privateKey::generateEd25519().value()).value();
    double seconds = 0;
    long receiverRss = 0;
    connectionPtr c;
    clock_type::time_point start;
    size_t done = 0;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            error_code ec;
            std::tie(ec, c) = co_await transport->asyncDial(split.transport, *split.peer);
            if (ec) throw std::runtime_error("dial: " + ec.message());
            start = clock_type::now();
            for (size_t i = 0; i < streams; ++i) {
                auto [openError, s] = co_await c->asyncOpenStream();
                if (openError) throw std::runtime_error("open: " + openError.message());
                asio::co_spawn(
                    io,
                    [&, s]() -> awaitable<void> {
                        co_await send(s, bytes / streams, data, receiverRss);
                        if (++done == streams) {
                            seconds = std::chrono::duration<double>(clock_type::now() - start).count();
                            c->close();
                            transport->close();
                        }
                    },
                    asio::detached);
            }
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(out);
    fmt::print("quic-v1: {} MiB on {} stream(s) over loopback, two processes\n", bytes >> 20, streams);
    fmt::print("{:>10} {:>16} {:>18}\n", "MB/s", "sender RSS MiB", "receiver RSS MiB");
    fmt::print("{:>10.2f} {:>16.1f} {:>18.1f}\n", static_cast<double>(bytes) / (1 << 20) / seconds,
               peakRssKiB() / 1024.0, receiverRss / 1024.0);
    return 0;
}
