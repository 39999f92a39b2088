// End-to-end transfer on loopback: a relay, `moravine send` and `moravine receive` as three
// processes moving one file, next to the raw references measured in the same run: reading the
// file, copying it file -> loopback TCP -> file, and one stream of the same size over our
// stack (TCP+Noise+yamux and QUIC v1, measured by p2p_throughput beside this program).
//
// Beside it, what a user would pick instead on a LAN: scp over OpenSSH on loopback (an sshd
// started here on a free port with throwaway keys, `scp -O`), alternated with our transfer
// in the same run so that both see the same machine.
//
//   transfer_e2e [--moravine PATH] [--mib N] [--rounds N] [--dir FOLDER]
//
// Defaults: the moravine binary beside this build (../src/moravine), 1024 MiB, 3 rounds, a
// fresh folder under /tmp. Prints, per round and as the median of the rounds, the receiver's
// MB/s (1 MB = 1,048,576 bytes) and the CPU seconds per GiB of the sender (during that
// receive) and of the receiver (its whole run), the same for scp (client with its ssh, and
// the server's session), then the ratios to the raw TCP copy and to the raw streams, the
// route, and the peak RSS of the sender (VmHWM just before it is stopped) and of the last
// receiver (wait4's ru_maxrss). On loopback the receiver's dial usually lands on QUIC, so
// the QUIC ratio is the like-for-like one.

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

// An OpenSSH server on a free loopback port for this run only: its own host key, one
// throwaway client key, no PAM, nothing from /etc/ssh.
struct scpServer {
    fs::path dir;
    fs::path clientKey;
    int port = 0;
    std::unique_ptr<child> sshd;

    explicit scpServer(const fs::path& runDir) : dir(runDir / "ssh") {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        clientKey = dir / "client_key";
        for (const fs::path& key : {dir / "host_key", clientKey}) {
            child keygen({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, dir,
                         dir / "keygen.err");
            if (keygen.wait() != 0)
                throw std::runtime_error("ssh-keygen failed; see " + (dir / "keygen.err").string());
        }
        fs::copy_file(clientKey.string() + ".pub", dir / "authorized_keys",
                      fs::copy_options::overwrite_existing);
        port = freeTcpPort();
        std::ofstream config(dir / "sshd_config");
        config << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (dir / "host_key").string()
               << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
               << "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                  "KbdInteractiveAuthentication no\nSubsystem sftp internal-sftp\n";
        config.close();
        // Privilege separation wants its empty directory when sshd runs as root.
        fs::create_directories("/run/sshd");
        sshd = std::make_unique<child>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()}, dir,
            dir / "sshd.err");
        for (int i = 0; i < 100 && !listening(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!listening()) throw std::runtime_error("sshd did not listen; see " + (dir / "sshd.err").string());
    }

    bool listening() const {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(s);
        return ok;
    }

    struct copy {
        double rate = 0;       // MB/s
        double clientCpu = 0;  // scp and its ssh, CPU seconds
        double serverCpu = 0;  // the session's sshd and its scp, CPU seconds
    };
    copy send(const fs::path& source, const fs::path& target) {
        const double serverBefore = sshd->cpuSeconds();
        const auto start = clock_type::now();
        child scp({"/usr/bin/scp", "-O", "-q", "-P", std::to_string(port), "-i", clientKey.string(), "-o",
                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                   source.string(), "127.0.0.1:" + target.string()},
                  dir, dir / "scp.err");
        if (scp.wait() != 0) throw std::runtime_error("scp failed; see " + (dir / "scp.err").string());
        const double wall = seconds(clock_type::now() - start);
        copy c;
        c.rate = static_cast<double>(fs::file_size(target)) / MiB / wall;
        c.clientCpu = scp.usedCpuSeconds();
        // The session's processes are reaped by the listening sshd, which then counts them.
        for (int i = 0; i < 100; ++i) {
            c.serverCpu = sshd->cpuSeconds() - serverBefore;
            if (c.serverCpu > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fs::remove(target);
        return c;
    }
};

int run(int argc, char** argv) {
    const fs::path binary = option(argc, argv, "moravine", defaultBinary().string());
    const size_t mib = std::stoul(option(argc, argv, "mib", "1024"));
    const int rounds = std::max(1, std::stoi(option(argc, argv, "rounds", "3")));
    scratchFolder scratch(argc, argv, "e2e");
    const fs::path dir = scratch.path;
    fs::create_directories(dir / "received");
    const fs::path file = dir / "payload.bin";
    const double gib = static_cast<double>(mib) / 1024.0;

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

    scpServer ssh(dir);

    const std::string coordinator = fmt::format("http://127.0.0.1:{}", freeTcpPort());
    child relay({binary.string(), "relay", "--tcp", "0", "--udp", "0", "--http", coordinator.substr(7),
                 "--key", (dir / "relay.key").string()},
                dir, dir / "relay.err");
    const std::string relayAddress = loopbackRelayAddress(relay);

    std::vector<double> ourRates, senderCpu, receiverCpu, scpRates, scpClientCpu, scpServerCpu;
    std::string route = "?";
    long senderPeak = 0;
    long receiverPeak = 0;
    double wall = 0;
    for (int round = 0; round < rounds; ++round) {
        // A code is claimed once: each round offers the file anew.
        child sender({binary.string(), "send", "--file", file.string(), "--relay", relayAddress,
                      "--coordinator", coordinator, "--key", (dir / "sender.key").string()},
                     dir, dir / "send.err");
        auto code = sender.value("CODE", std::chrono::seconds(600));
        if (!code) throw std::runtime_error("the sender printed no code; see " + (dir / "send.err").string());
        const double senderBefore = sender.cpuSeconds();
        const auto start = clock_type::now();
        child receiver(
            {binary.string(), "receive", "--code", *code, "--relay", relayAddress, "--coordinator",
             coordinator, "--key", (dir / "receiver.key").string(), "--out", (dir / "received").string()},
            dir, dir / "receive.err");
        auto speed = receiver.value("SPEED_MBPS", std::chrono::seconds(3600));
        const int status = receiver.wait();
        wall = seconds(clock_type::now() - start);
        const double senderSpent = sender.cpuSeconds() - senderBefore;
        senderPeak = sender.vmHwmKiB();
        sender.stop();
        if (status != 0 || !speed)
            throw std::runtime_error(
                fmt::format("receive failed (status {}); see {}", status, (dir / "receive.err").string()));
        route = receiver.value("ROUTE").value_or("?");
        receiverPeak = receiver.usage.ru_maxrss;
        fs::remove_all(dir / "received");
        fs::create_directories(dir / "received");
        ourRates.push_back(std::stod(*speed));
        senderCpu.push_back(senderSpent / gib);
        receiverCpu.push_back(receiver.usedCpuSeconds() / gib);

        const scpServer::copy copied = ssh.send(file, dir / "scp-copy.bin");
        scpRates.push_back(copied.rate);
        scpClientCpu.push_back(copied.clientCpu / gib);
        scpServerCpu.push_back(copied.serverCpu / gib);
        fmt::print(
            "round {}: moravine {:8.2f} MB/s, CPU-s/GiB send {:.2f} + receive {:.2f} = {:.2f};  "
            "scp {:8.2f} MB/s, CPU-s/GiB client {:.2f} + server {:.2f} = {:.2f}\n",
            round + 1, ourRates.back(), senderCpu.back(), receiverCpu.back(),
            senderCpu.back() + receiverCpu.back(), scpRates.back(), scpClientCpu.back(), scpServerCpu.back(),
            scpClientCpu.back() + scpServerCpu.back());
        std::fflush(stdout);
    }
    relay.stop();

    const double rate = median(ourRates);
    const double scpRate = median(scpRates);
    fmt::print(
        "moravine receive:           {:9.2f} MB/s  ({:.2f} of the raw TCP copy), route {}, median of {}\n",
        rate, rate / rawRate, route, rounds);
    fmt::print("  CPU-s/GiB: sender {:.2f}, receiver {:.2f}, together {:.2f}\n", median(senderCpu),
               median(receiverCpu), median(senderCpu) + median(receiverCpu));
    fmt::print("scp -O over OpenSSH:        {:9.2f} MB/s  (moravine at {:.2f} of it)\n", scpRate,
               scpRate > 0 ? rate / scpRate : 0.0);
    fmt::print("  CPU-s/GiB: client {:.2f}, server {:.2f}, together {:.2f}\n", median(scpClientCpu),
               median(scpServerCpu), median(scpClientCpu) + median(scpServerCpu));
    for (const auto& [name, raw] : streams)
        if (raw > 0) fmt::print("  {:.2f} of the raw {} stream\n", rate / raw, name);
    fmt::print("receive wall time incl. start-up (last round): {:.2f} s\n", wall);
    fmt::print("peak RSS: sender {:.1f} MiB, receiver {:.1f} MiB\n", senderPeak / 1024.0,
               receiverPeak / 1024.0);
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
