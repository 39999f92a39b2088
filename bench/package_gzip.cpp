// The selection archive's compressor on mixed data (a tar of /usr/share and /usr/lib), beside
// `pigz -1 -p2` and `gzip -1` on the same bytes in the same run; then a compressed selection
// archive of those bytes offered through one agent and downloaded through a second one.
//
//   package_gzip [--moravine PATH] [--mib N] [--slices N] [--rounds N] [--dir FOLDER] [--skip-e2e 1]
//
// Defaults: the moravine binary beside this build, 1024 MiB, the data offered as 16 entries,
// a fresh folder under /tmp. Prints MB/s (1 MB = 1,048,576 bytes) and compressed sizes, the
// compressor's peak memory, and, per round and as the median of 3 rounds, the archive's
// end-to-end MB/s from the begin to the last byte the receiving agent delivered, with the CPU
// seconds per GiB of files of each agent.

#include "bench/bench_support.hpp"
#include "src/archive/parallel_gzip_writer.hpp"

#include <boost/json/parse.hpp>

#include <cstdio>

namespace {

using namespace bench;

// Counts what the compressor produces and drops it.
class countingSink final : public moravine::byteWriter {
public:
    moravine::ioResult write(std::span<const uint8_t> bytes) override {
        total += bytes.size();
        return {bytes.size(), {}};
    }
    uint64_t total = 0;
};

long selfHwmKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct figure {
    double seconds = 0;
    uint64_t compressed = 0;
};

figure runOurs(const fs::path& file, size_t size) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + file.string());
    countingSink sink;
    auto gz = moravine::newPackageGzipWriter(sink);
    if (!gz) throw std::runtime_error(gz.err().text());
    std::vector<uint8_t> buffer(bufferSize);
    const auto start = clock_type::now();
    for (size_t done = 0; done < size;) {
        ssize_t n = pread(fd, buffer.data(), std::min(buffer.size(), size - done), static_cast<off_t>(done));
        if (n <= 0) fail("read " + file.string());
        if (auto r = (*gz)->write({buffer.data(), static_cast<size_t>(n)}); r.err)
            throw std::runtime_error(r.err.text());
        done += static_cast<size_t>(n);
    }
    if (auto err = (*gz)->close()) throw std::runtime_error(err.text());
    figure f{seconds(clock_type::now() - start), sink.total};
    close(fd);
    return f;
}

figure runTool(const std::string& command, const fs::path& file) {
    const auto start = clock_type::now();
    FILE* p = popen((command + " < '" + file.string() + "' | wc -c").c_str(), "r");
    if (!p) fail("popen");
    char line[64] = {};
    if (!std::fgets(line, sizeof line, p)) line[0] = 0;
    if (pclose(p) != 0) throw std::runtime_error(command + " failed");
    return {seconds(clock_type::now() - start), std::strtoull(line, nullptr, 10)};
}

void printFigure(const std::string& name, const figure& f, size_t size) {
    fmt::print("{:<28} {:9.2f} MB/s  {:13} bytes  ({:.2f}% of the input)\n", name,
               static_cast<double>(size) / MiB / f.seconds, f.compressed,
               100.0 * static_cast<double>(f.compressed) / static_cast<double>(size));
    std::fflush(stdout);
}

// Reads an HTTP response to its end and counts the body's payload bytes, decoding a
// chunked body. Returns the status.
int readCountingBody(int s, uint64_t& payload) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (read(s, &c, 1) != 1) return 0;
        head.push_back(c);
    }
    const int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
    std::vector<char> buffer(bufferSize);
    if (!chunked) {
        for (ssize_t n; (n = read(s, buffer.data(), buffer.size())) > 0;) payload += static_cast<uint64_t>(n);
        return status;
    }
    // A small state machine over the stream: size line, data, CRLF.
    std::string pending;
    uint64_t left = 0;
    bool inData = false;
    for (ssize_t n; (n = read(s, buffer.data(), buffer.size())) > 0;) {
        size_t at = 0;
        while (at < static_cast<size_t>(n)) {
            if (inData) {
                const size_t take =
                    static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(n) - at));
                payload += take;
                left -= take;
                at += take;
                if (left == 0) inData = false;
                continue;
            }
            pending.push_back(buffer[at++]);
            if (pending.size() >= 2 && pending.compare(pending.size() - 2, 2, "\r\n") == 0) {
                std::string sizeLine = pending.substr(0, pending.size() - 2);
                pending.clear();
                if (sizeLine.empty()) continue;  // the CRLF after a chunk's data
                left = std::strtoull(sizeLine.c_str(), nullptr, 16);
                if (left == 0) return status;
                inData = true;
            }
        }
    }
    return status;
}

// One archive offered through an agent and downloaded through a second one.
struct endToEndRound {
    double offerRate = 0;      // MB/s of files taken in by the sending agent
    double deliveredRate = 0;  // MB/s of tar bytes delivered by the receiving agent, end to end
    double senderCpu = 0;      // CPU seconds per GiB of files, sending agent
    double receiverCpu = 0;    // CPU seconds per GiB of files, receiving agent
};

endToEndRound endToEnd(const fs::path& binary, const fs::path& dir, const fs::path& file, size_t size,
                       size_t slices, int round) {
    relayChild relay(binary, dir);
    const int sendPort = freeTcpPort();
    auto sender = startAgent(binary, relay, dir, fmt::format("sending-agent{}", round), sendPort);
    const int receivePort = freeTcpPort();
    auto receiver = startAgent(binary, relay, dir, fmt::format("receiving-agent{}", round), receivePort);
    const double senderBefore = sender->cpuSeconds();
    const double receiverBefore = receiver->cpuSeconds();

    const auto start = clock_type::now();
    httpResult begun = httpCall(sendPort, "POST", "/api/archive",
                                fmt::format(R"({{"name":"usr","size":{},"compress":true}})", size));
    if (begun.status != 201) throw std::runtime_error("begin failed: " + begun.body);
    auto reply = boost::json::parse(begun.body).as_object();
    const std::string id(reply.at("id").as_string());
    const std::string code(reply.at("code").as_string());

    uint64_t delivered = 0;
    int downloadStatus = 0;
    std::thread download([&] {
        int s = connectLoopback(receivePort);
        sendAll(s, fmt::format("GET /api/download/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: "
                               "http://127.0.0.1:{}\r\nConnection: "
                               "close\r\n\r\n",
                               code, receivePort, receivePort));
        downloadStatus = readCountingBody(s, delivered);
        close(s);
    });
    const size_t sliceSize = (size + slices - 1) / slices;
    for (size_t i = 0; i < slices; ++i) {
        const size_t offset = i * sliceSize;
        const size_t length = offset >= size ? 0 : std::min(sliceSize, size - offset);
        httpResult r =
            httpPutFile(sendPort, fmt::format("/api/archive/{}/entry?path=usr/slice-{:03}.bin", id, i), file,
                        static_cast<off_t>(offset), length);
        if (r.status != 200) throw std::runtime_error("entry failed: " + r.body);
    }
    httpResult finished = httpCall(sendPort, "POST", fmt::format("/api/archive/{}/finish", id));
    if (finished.status != 201) throw std::runtime_error("finish failed: " + finished.body);
    const double offered = seconds(clock_type::now() - start);
    download.join();
    const double wall = seconds(clock_type::now() - start);
    const int64_t wireSize = boost::json::parse(finished.body).at("wireSize").as_int64();
    if (downloadStatus != 200) throw std::runtime_error(fmt::format("download answered {}", downloadStatus));
    const double gib = static_cast<double>(size) / MiB / 1024.0;
    endToEndRound r;
    r.offerRate = static_cast<double>(size) / MiB / offered;
    r.deliveredRate = static_cast<double>(delivered) / MiB / wall;
    r.senderCpu = (sender->cpuSeconds() - senderBefore) / gib;
    r.receiverCpu = (receiver->cpuSeconds() - receiverBefore) / gib;
    fmt::print(
        "round {}: archive offered through the agent {:9.2f} MB/s of files ({} entries, wire {} bytes); "
        "received through a second agent {:9.2f} MB/s end to end ({} tar bytes); CPU-s/GiB sending "
        "agent {:.2f}, receiving agent {:.2f}; peak RSS {} KiB and {} KiB\n",
        round + 1, r.offerRate, slices, wireSize, r.deliveredRate, delivered, r.senderCpu, r.receiverCpu,
        sender->vmHwmKiB(), receiver->vmHwmKiB());
    std::fflush(stdout);
    return r;
}

int run(int argc, char** argv) {
    const fs::path binary = option(argc, argv, "moravine", defaultBinary().string());
    const size_t mib = std::stoul(option(argc, argv, "mib", "1024"));
    const size_t slices = std::max<size_t>(1, std::stoul(option(argc, argv, "slices", "16")));
    scratchFolder scratch(argc, argv, "package-gzip");
    const fs::path dir = scratch.path;
    const fs::path file = dir / "usr.tar";
    const std::string tarCommand = fmt::format(
        "tar -cf - --ignore-failed-read /usr/share /usr/lib 2>/dev/null | head -c {} > '{}'; cat '{}' > "
        "/dev/null",
        mib << 20, file.string(), file.string());
    if (std::system(tarCommand.c_str()) != 0) fail("tar");
    const size_t size = fs::file_size(file);
    fmt::print("data: {} MiB, a tar of /usr/share and /usr/lib, {} processors\n", size >> 20,
               std::thread::hardware_concurrency());

    const long before = selfHwmKiB();
    const figure ours = runOurs(file, size);
    const long after = selfHwmKiB();
    printFigure("package gzip (ISA-L, 1 MiB)", ours, size);
    fmt::print("  its peak memory: {} KiB above the {} KiB before\n", std::max(0L, after - before), before);
    const figure pigz = runTool("pigz -1 -p2 -c", file);
    printFigure("pigz -1 -p2", pigz, size);
    const figure gzip = runTool("gzip -1 -c", file);
    printFigure("gzip -1", gzip, size);
    fmt::print("package gzip vs pigz -1 -p2: {:.2f}x the rate, {:+.2f}% size\n", pigz.seconds / ours.seconds,
               100.0 * (static_cast<double>(ours.compressed) / static_cast<double>(pigz.compressed) - 1));
    std::fflush(stdout);

    if (option(argc, argv, "skip-e2e", "0") == "1") return 0;
    const int rounds = std::max(1, std::stoi(option(argc, argv, "rounds", "3")));
    std::vector<double> offered, delivered, senderCpu, receiverCpu;
    for (int round = 0; round < rounds; ++round) {
        const endToEndRound r = endToEnd(binary, dir, file, size, slices, round);
        offered.push_back(r.offerRate);
        delivered.push_back(r.deliveredRate);
        senderCpu.push_back(r.senderCpu);
        receiverCpu.push_back(r.receiverCpu);
    }
    fmt::print("archive offered through the agent:  {:9.2f} MB/s of files (median of {})\n", median(offered),
               rounds);
    fmt::print("received through a second agent:   {:9.2f} MB/s end to end\n", median(delivered));
    fmt::print("  CPU-s/GiB: sending agent {:.2f}, receiving agent {:.2f}\n", median(senderCpu),
               median(receiverCpu));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "package_gzip: %s\n", e.what());
        return 1;
    }
}
