// End-to-end transfer on loopback: a relay, `moravine send` and `moravine receive` as three
// processes moving one file, next to the raw references measured in the same run: reading the
// file, and copying it file -> loopback TCP -> file.
//
//   transfer_e2e [--moravine PATH] [--mib N] [--dir FOLDER]
//
// Defaults: the moravine binary beside this build (../src/moravine), 1024 MiB, a fresh folder
// under /tmp. Prints the receiver's MB/s (1 MB = 1,048,576 bytes), its ratio to the raw TCP
// copy, the route, and the peak RSS of the sender (VmHWM just before it is stopped) and of
// the receiver (wait4's ru_maxrss).

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr size_t bufferSize = 4 << 20;
constexpr double MiB = 1048576.0;

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == "--" + name) return argv[i + 1];
    return fallback;
}

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + (errno ? std::string(": ") + std::strerror(errno) : ""));
}

// A child process with its standard output in a pipe and its standard error in a file.
struct child {
    pid_t pid = -1;
    int outFd = -1;
    std::string out;
    bool exited = false;
    rusage usage{};
    int status = 0;

    child(const std::vector<std::string>& argv, const fs::path& workDir, const fs::path& errFile) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            errno = rc;
            fail("spawn " + argv[0]);
        }
        outFd = fds[0];
    }
    ~child() {
        stop();
        if (outFd >= 0) close(outFd);
    }

    // The value of the first "KEY=" line (waiting for it), or nothing when the output ends.
    std::optional<std::string> value(const std::string& key,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = clock_type::now() + limit;
        for (;;) {
            size_t start = 0;
            for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
                if (out.compare(start, key.size() + 1, key + "=") == 0)
                    return out.substr(start + key.size() + 1, nl - start - key.size() - 1);
            }
            if (outFd < 0 || clock_type::now() >= deadline) return std::nullopt;
            pollfd p{outFd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(outFd, chunk, sizeof chunk);
            if (n <= 0) {
                close(outFd);
                outFd = -1;
            } else {
                out.append(chunk, static_cast<size_t>(n));
            }
        }
    }

    // Peak resident set of a running child, from the kernel's high-water mark.
    long vmHwmKiB() const {
        std::ifstream status(fmt::format("/proc/{}/status", pid));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
    }

    int wait() {
        if (!exited) {
            while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            exited = true;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void stop() {
        if (exited || pid <= 0) return;
        kill(pid, SIGKILL);
        wait();
    }
};

void writeRandomFile(const fs::path& path, size_t bytes) {
    std::vector<uint64_t> block(bufferSize / sizeof(uint64_t));
    std::mt19937_64 random(20240601);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("create " + path.string());
    for (size_t left = bytes; left > 0;) {
        for (auto& word : block) word = random();
        const size_t n = std::min(left, bufferSize);
        if (std::fwrite(block.data(), 1, n, f) != n) fail("write " + path.string());
        left -= n;
    }
    std::fclose(f);
}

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

int freeTcpPort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("bind");
    close(s);
    return ntohs(address.sin_port);
}

// The relay's address line on 127.0.0.1.
std::string loopbackRelayAddress(child& relay) {
    relay.value("COORDINATOR");
    size_t start = 0;
    for (size_t nl; (nl = relay.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = relay.out.substr(start, nl - start);
        if (line.rfind("RELAY_ADDR=/ip4/127.0.0.1/", 0) == 0) return line.substr(11);
    }
    throw std::runtime_error("the relay printed no 127.0.0.1 address:\n" + relay.out);
}

fs::path defaultBinary() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "moravine";
}

// Removes a folder this run made, however the run ends.
struct scratchFolder {
    fs::path path;
    bool owned = false;
    ~scratchFolder() {
        std::error_code ec;
        if (owned) fs::remove_all(path, ec);
    }
};

int run(int argc, char** argv) {
    const fs::path binary = option(argc, argv, "moravine", defaultBinary().string());
    const size_t mib = std::stoul(option(argc, argv, "mib", "1024"));
    scratchFolder scratch{option(argc, argv, "dir", "")};
    if (scratch.path.empty()) {
        char pattern[] = "/tmp/moravine-e2e-XXXXXX";
        if (!mkdtemp(pattern)) fail("mkdtemp");
        scratch.path = pattern;
        scratch.owned = true;
    }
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
    fmt::print("receive wall time incl. start-up: {:.2f} s\n", wall);
    fmt::print("peak RSS: sender {} KiB, receiver {} KiB\n", senderPeak, receiver.usage.ru_maxrss);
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
