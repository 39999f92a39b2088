// The website's receiving path on loopback: a file offered through one `moravine agent`'s
// upload API and downloaded through a second agent's download API, as two browsers would move
// it, beside the terminal `send` -> `receive` rate measured in the same run.
//
//   agent_download [--moravine PATH] [--mib N] [--parts N] [--dir FOLDER]
//
// Defaults: the moravine binary beside this build, 1024 MiB, 8 parts, a fresh folder under
// /tmp. The upload finishes first, so the download measures the receiving path alone. Prints
// the download's MB/s (1 MB = 1,048,576 bytes) from the first body byte to the last (as the
// terminal receiver counts) and from the request, its ratio to the terminal path, the
// route, and both agents' peak RSS (VmHWM).

#include "bench/bench_support.hpp"

#include <boost/json/parse.hpp>

namespace {

using namespace bench;

struct downloadResult {
    int status = 0;
    std::string head;
    size_t bytes = 0;
    double fromRequest = 0;    // seconds
    double fromFirstByte = 0;  // seconds
};

// A GET whose body is counted and dropped as it arrives, through one 4 MiB buffer.
downloadResult timedDownload(int port, const std::string& target) {
    downloadResult r;
    const auto start = clock_type::now();
    int s = connectLoopback(port);
    sendAll(s, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: "
                           "http://127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                           target, port, port));
    std::vector<char> buffer(bufferSize);
    std::optional<clock_type::time_point> first;
    for (ssize_t n; (n = read(s, buffer.data(), buffer.size())) > 0;) {
        if (r.head.empty() || r.head.find("\r\n\r\n") == std::string::npos) {
            r.head.append(buffer.data(), static_cast<size_t>(n));
            if (size_t end = r.head.find("\r\n\r\n"); end != std::string::npos) {
                r.bytes = r.head.size() - end - 4;
                r.head.resize(end + 4);
                if (r.bytes > 0) first = clock_type::now();
            }
            continue;
        }
        if (!first) first = clock_type::now();
        r.bytes += static_cast<size_t>(n);
    }
    close(s);
    const auto end = clock_type::now();
    if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
    r.fromRequest = seconds(end - start);
    r.fromFirstByte = first ? seconds(end - *first) : 0;
    return r;
}

std::string headerValue(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(int argc, char** argv) {
    const fs::path binary = option(argc, argv, "moravine", defaultBinary().string());
    const size_t mib = std::stoul(option(argc, argv, "mib", "1024"));
    const size_t parts = std::max<size_t>(1, std::stoul(option(argc, argv, "parts", "8")));
    scratchFolder scratch(argc, argv, "agent-download");
    const fs::path dir = scratch.path;
    const fs::path file = dir / "payload.bin";
    const size_t size = mib << 20;
    fmt::print("file: {} MiB of random bytes in {}, {} parts\n", mib, dir.string(), parts);
    writeRandomFile(file, size);

    relayChild relay(binary, dir);
    const terminalResult terminal = terminalTransfer(binary, relay, file, dir);
    fmt::print("terminal send -> receive:     {:9.2f} MB/s, route {}\n", terminal.rate, terminal.route);
    std::fflush(stdout);

    const int senderPort = freeTcpPort();
    auto sender = startAgent(binary, relay, dir, "sending-agent", senderPort);
    const int receiverPort = freeTcpPort();
    auto receiver = startAgent(binary, relay, dir, "receiving-agent", receiverPort);

    httpResult begun = httpCall(
        senderPort, "POST", "/api/upload",
        fmt::format(R"({{"name":"payload.bin","size":{},"wireSize":{},"segments":{}}})", size, size, parts));
    if (begun.status != 201) throw std::runtime_error("begin failed: " + begun.body);
    const std::string code(boost::json::parse(begun.body).at("code").as_string());
    const size_t partSize = (size + parts - 1) / parts;
    std::vector<std::thread> uploads;
    std::vector<int> statuses(parts);
    for (size_t i = 0; i < parts; ++i) {
        uploads.emplace_back([&, i] {
            const size_t offset = i * partSize;
            const size_t length = offset >= size ? 0 : std::min(partSize, size - offset);
            statuses[i] = httpPutFile(senderPort, fmt::format("/api/upload/{}?offset={}", code, offset), file,
                                      static_cast<off_t>(offset), length)
                              .status;
        });
    }
    for (auto& t : uploads) t.join();
    for (int status : statuses)
        if (status != 200) throw std::runtime_error(fmt::format("a part failed with {}", status));

    const downloadResult got = timedDownload(receiverPort, "/api/download/" + code);
    // The agent logs the outcome after the last byte went out; give the line a moment.
    std::string log;
    for (int i = 0; i < 50; ++i) {
        log = readText(dir / "receiving-agent.err");
        if (log.find("[" + code + "] received ") != std::string::npos ||
            log.find("[" + code + "] receiver") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long senderPeak = sender->vmHwmKiB();
    const long receiverPeak = receiver->vmHwmKiB();
    sender->stop();
    receiver->stop();
    if (got.status != 200 || got.bytes != size)
        throw std::runtime_error(fmt::format("download failed: status {}, {} of {} bytes; see {}", got.status,
                                             got.bytes, size, (dir / "receiving-agent.err").string()));
    if (log.find("[" + code + "] received " + std::to_string(size) + " output bytes via ") ==
        std::string::npos)
        throw std::runtime_error("the receiving agent did not verify the download; see " +
                                 (dir / "receiving-agent.err").string());
    const double rate = static_cast<double>(size) / MiB / got.fromFirstByte;
    fmt::print("download through two agents: {:9.2f} MB/s  ({:.2f} of the terminal path), route {}\n", rate,
               rate / terminal.rate, headerValue(got.head, "X-Moravine-Route"));
    fmt::print("  from the request:            {:9.2f} MB/s\n",
               static_cast<double>(size) / MiB / got.fromRequest);
    fmt::print(
        "peak RSS: sending agent {} KiB, receiving agent {} KiB; terminal sender {} KiB, receiver {} KiB\n",
        senderPeak, receiverPeak, terminal.senderPeakKiB, terminal.receiverPeakKiB);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "agent_download: %s\n", e.what());
        return 1;
    }
}
