// End-to-end transfer on loopback: a relay, `moravine send` and `moravine receive` as three
// processes moving one file, next to the raw references measured in the same run: reading the
// file, copying it file -> loopback TCP -> file, and one stream of the same size over our
// stack (TCP+Noise+yamux and QUIC v1, measured by p2p_throughput beside this program).
//
//   transfer_e2e [--moravine PATH] [--mib N] [--dir FOLDER]
//
// Defaults: the moravine binary beside this build (../src/moravine), 1024 MiB, a fresh folder
// under /tmp. Prints the receiver's MB/s (1 MB = 1,048,576 bytes), its ratios to the raw TCP
// copy and to the raw streams, the route, and the peak RSS of the sender (VmHWM just before
// it is stopped) and of the receiver (wait4's ru_maxrss). On loopback the receiver's dial
// usually lands on QUIC, so the QUIC ratio is the like-for-like one.

#include "bench/bench_support.hpp"

namespace {

using namespace bench;

double readFileRate(const fs::path& path) {
    std::vector<char> buffer(bufferSize);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) fail("open " + path.string());
    const auto start = clock_type::now();
    size_t total = 0;
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<size_t>(n);
    const double rate = static_cast<double>(total) / MiB / seconds(clock_type::now() - start);
    close(fd);
    return rate;
}

// file -> loopback TCP -> file, each side through one 4 MiB buffer.
double rawTcpCopyRate(const fs::path& source, const fs::path& target) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listen");

    const auto start = clock_type::now();
    std::thread sender([&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        std::vector<char> buffer(bufferSize);
        int fd = open(source.c_str(), O_RDONLY);
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
            for (ssize_t off = 0; off < n;) {
                ssize_t w = write(s, buffer.data() + off, static_cast<size_t>(n - off));
                if (w <= 0) std::abort();
                off += w;
            }
        }
        close(fd);
        close(s);
    });
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buffer(bufferSize);
    size_t total = 0;
    for (ssize_t n; (n = read(s, buffer.data(), buffer.size())) > 0;) {
        if (write(fd, buffer.data(), static_cast<size_t>(n)) != n) fail("write " + target.string());
        total += static_cast<size_t>(n);
    }
    close(fd);
    const double rate = static_cast<double>(total) / MiB / seconds(clock_type::now() - start);
    sender.join();
    close(s);
    close(listener);
    fs::remove(target);
    return rate;
}

// One stream of `mib` MiB per stack, as p2p_throughput measures it: stack name -> MB/s.
std::vector<std::pair<std::string, double>> rawStreamRates(const fs::path& dir, size_t mib) {
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "p2p_throughput";
    child run({tool.string(), "--stacks", "noise,quic", "--bytes", std::to_string(mib << 20)}, dir,
              dir / "p2p_throughput.err");
    run.value("<end of output>", std::chrono::seconds(600));
    run.wait();
    std::vector<std::pair<std::string, double>> rates;
    for (const char* name : {"TCP+Noise+yamux", "QUIC v1"}) {
        const size_t at = run.out.find(std::string("\n") + name + " ");
        if (at == std::string::npos) continue;
        rates.emplace_back(name, std::strtod(run.out.c_str() + at + 1 + std::strlen(name), nullptr));
    }
    return rates;
}

int run(int argc, char** argv) {
    const fs::path binary = option(argc, argv, "moravine", defaultBinary().string());
    const size_t mib = std::stoul(option(argc, argv, "mib", "1024"));
    scratchFolder scratch(argc, argv, "e2e");
    const fs::path dir = scratch.path;
    fs::create_directories(dir / "received");
    const fs::path file = dir / "payload.bin";

    fmt::print("file: {} MiB of random bytes in {}\n", mib, dir.string());
    writeRandomFile(file, mib << 20);
    const double readRate = readFileRate(file);
    const double rawRate = rawTcpCopyRate(file, dir / "raw-copy.bin");
    fmt::print("read file (page cache):     {:9.2f} MB/s\n", readRate);
    fmt::print("raw loopback TCP file copy: {:9.2f} MB/s\n", rawRate);
    std::fflush(stdout);
    const auto streams = rawStreamRates(dir, mib);
    for (const auto& [name, rate] : streams) fmt::print("raw stream {:<16}{:9.2f} MB/s\n", name + ":", rate);
    std::fflush(stdout);

    const std::string coordinator = fmt::format("http://127.0.0.1:{}", freeTcpPort());
    child relay({binary.string(), "relay", "--tcp", "0", "--udp", "0", "--http", coordinator.substr(7),
                 "--key", (dir / "relay.key").string()},
                dir, dir / "relay.err");
    const std::string relayAddress = loopbackRelayAddress(relay);

    child sender({binary.string(), "send", "--file", file.string(), "--relay", relayAddress, "--coordinator",
                  coordinator, "--key", (dir / "sender.key").string()},
                 dir, dir / "send.err");
    auto code = sender.value("CODE", std::chrono::seconds(600));
    if (!code) throw std::runtime_error("the sender printed no code; see " + (dir / "send.err").string());

    const auto start = clock_type::now();
    child receiver(
        {binary.string(), "receive", "--code", *code, "--relay", relayAddress, "--coordinator", coordinator,
         "--key", (dir / "receiver.key").string(), "--out", (dir / "received").string()},
        dir, dir / "receive.err");
    auto speed = receiver.value("SPEED_MBPS", std::chrono::seconds(3600));
    const int status = receiver.wait();
    const double wall = seconds(clock_type::now() - start);
    const long senderPeak = sender.vmHwmKiB();
    sender.stop();
    relay.stop();
    if (status != 0 || !speed)
        throw std::runtime_error(
            fmt::format("receive failed (status {}); see {}", status, (dir / "receive.err").string()));

    const double rate = std::stod(*speed);
    fmt::print("moravine receive:           {:9.2f} MB/s  ({:.2f} of the raw TCP copy), route {}\n", rate,
               rate / rawRate, receiver.value("ROUTE").value_or("?"));
    for (const auto& [name, raw] : streams)
        if (raw > 0) fmt::print("  {:.2f} of the raw {} stream\n", rate / raw, name);
    fmt::print("receive wall time incl. start-up: {:.2f} s\n", wall);
    fmt::print("peak RSS: sender {:.1f} MiB, receiver {:.1f} MiB\n", senderPeak / 1024.0,
               receiver.usage.ru_maxrss / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer_e2e: %s\n", e.what());
        return 1;
    }
}
