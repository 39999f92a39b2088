#pragma once
// What the end-to-end benchmarks share: child processes with their output lines and peak
// memory, random payload files, free loopback ports, the relay's loopback address.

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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

inline constexpr size_t bufferSize = 4 << 20;
inline constexpr double MiB = 1048576.0;

inline std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == "--" + name) return argv[i + 1];
    return fallback;
}

inline double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The middle of three or more figures (the machine is shared and noisy).
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

[[noreturn]] inline void fail(const std::string& what) {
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

    // CPU seconds (user + system) a running child has used so far, with those of the children
    // it has reaped (an sshd's finished sessions).
    double cpuSeconds() const {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) return 0;
        // After the command's name: state is field 3; utime, stime, cutime, cstime are 14-17.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 17 && fields >> field; ++i)
            if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // CPU seconds of an exited child (and of the children it reaped).
    double usedCpuSeconds() const {
        auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return s(usage.ru_utime) + s(usage.ru_stime);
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

inline void writeRandomFile(const fs::path& path, size_t bytes) {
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

inline int freeTcpPort() {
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
inline std::string loopbackRelayAddress(child& relay) {
    relay.value("COORDINATOR");
    size_t start = 0;
    for (size_t nl; (nl = relay.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = relay.out.substr(start, nl - start);
        if (line.rfind("RELAY_ADDR=/ip4/127.0.0.1/", 0) == 0) return line.substr(11);
    }
    throw std::runtime_error("the relay printed no 127.0.0.1 address:\n" + relay.out);
}

inline fs::path defaultBinary() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "moravine";
}

// The --dir folder, or a fresh one under /tmp named after the benchmark that is removed
// however the run ends.
struct scratchFolder {
    fs::path path;
    bool owned = false;

    scratchFolder(int argc, char** argv, const std::string& name) : path(option(argc, argv, "dir", "")) {
        if (!path.empty()) return;
        std::string pattern = "/tmp/moravine-" + name + "-XXXXXX";
        if (!mkdtemp(pattern.data())) fail("mkdtemp");
        path = pattern;
        owned = true;
    }
    ~scratchFolder() {
        std::error_code ec;
        if (owned) fs::remove_all(path, ec);
    }
    scratchFolder(const scratchFolder&) = delete;
    scratchFolder& operator=(const scratchFolder&) = delete;
};

// A relay with its coordinator on a free loopback port, as the benchmarks start it.
struct relayChild {
    std::string coordinator;
    std::string address;
    std::unique_ptr<child> process;

    // `extra`: further flags, such as --registry.
    relayChild(const fs::path& binary, const fs::path& dir, const std::vector<std::string>& extra = {}) {
        coordinator = fmt::format("http://127.0.0.1:{}", freeTcpPort());
        std::vector<std::string> argv{binary.string(), "relay",
                                      "--tcp",         "0",
                                      "--udp",         "0",
                                      "--http",        coordinator.substr(7),
                                      "--key",         (dir / "relay.key").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<child>(argv, dir, dir / "relay.err");
        address = loopbackRelayAddress(*process);
    }
};

// `moravine agent` on 127.0.0.1:`port` with its data folder dir/`name`, up to its PEER line.
inline std::unique_ptr<child> startAgent(const fs::path& binary, const relayChild& relay, const fs::path& dir,
                                         const std::string& name, int port) {
    auto agent = std::make_unique<child>(
        std::vector<std::string>{binary.string(), "agent", "--relay", relay.address, "--coordinator",
                                 relay.coordinator, "--listen", fmt::format("127.0.0.1:{}", port), "--data",
                                 (dir / name).string()},
        dir, dir / (name + ".err"));
    if (!agent->value("PEER"))
        throw std::runtime_error("the agent did not start; see " + (dir / (name + ".err")).string());
    return agent;
}

struct terminalResult {
    double rate = 0;  // the receiver's own SPEED_MBPS
    std::string route;
    long senderPeakKiB = 0;
    long receiverPeakKiB = 0;
    double senderCpu = 0;    // CPU seconds of the sender while the receiver ran
    double receiverCpu = 0;  // CPU seconds of the receiver's whole run
};

// `moravine send` then `moravine receive` of `file` through `relay`: the terminal path the
// agent benchmarks compare against, measured in the same run.
inline terminalResult terminalTransfer(const fs::path& binary, const relayChild& relay, const fs::path& file,
                                       const fs::path& dir) {
    fs::create_directories(dir / "terminal-received");
    child sender({binary.string(), "send", "--file", file.string(), "--relay", relay.address, "--coordinator",
                  relay.coordinator, "--key", (dir / "sender.key").string()},
                 dir, dir / "send.err");
    auto code = sender.value("CODE", std::chrono::seconds(600));
    if (!code) throw std::runtime_error("the sender printed no code; see " + (dir / "send.err").string());
    const double senderBefore = sender.cpuSeconds();
    child receiver({binary.string(), "receive", "--code", *code, "--relay", relay.address, "--coordinator",
                    relay.coordinator, "--key", (dir / "receiver.key").string(), "--out",
                    (dir / "terminal-received").string()},
                   dir, dir / "receive.err");
    auto speed = receiver.value("SPEED_MBPS", std::chrono::seconds(3600));
    const int status = receiver.wait();
    terminalResult r;
    r.senderCpu = sender.cpuSeconds() - senderBefore;
    r.receiverCpu = receiver.usedCpuSeconds();
    r.senderPeakKiB = sender.vmHwmKiB();
    sender.stop();
    if (status != 0 || !speed)
        throw std::runtime_error(
            fmt::format("receive failed (status {}); see {}", status, (dir / "receive.err").string()));
    r.rate = std::stod(*speed);
    r.route = receiver.value("ROUTE").value_or("?");
    r.receiverPeakKiB = receiver.usage.ru_maxrss;
    fs::remove_all(dir / "terminal-received");
    return r;
}

}  // namespace bench

namespace bench {

// One HTTP/1.1 request on a fresh loopback connection, with "Connection: close".
struct httpResult {
    int status = 0;
    std::string body;
};

inline int connectLoopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    return s;
}

inline void sendAll(int s, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) fail("send");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

inline httpResult readReply(int s) {
    std::string all;
    char chunk[65536];
    for (ssize_t n; (n = read(s, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<size_t>(n));
    close(s);
    httpResult r;
    if (all.size() > 12) r.status = std::atoi(all.c_str() + 9);
    if (size_t end = all.find("\r\n\r\n"); end != std::string::npos) r.body = all.substr(end + 4);
    return r;
}

// Requests carry the agent's own origin, which an agent admits as its website on the routes
// that take uploads and claim codes.
inline httpResult httpCall(int port, const std::string& method, const std::string& target,
                           const std::string& body = "") {
    int s = connectLoopback(port);
    sendAll(s, fmt::format(
                   "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://127.0.0.1:{}\r\nContent-Length: "
                   "{}\r\nConnection: close\r\n\r\n",
                   method, target, port, port, body.size()));
    sendAll(s, body);
    return readReply(s);
}

// PUT of the bytes [offset, offset + length) of `file` as the body, sent straight from the
// page cache as a browser's upload would arrive.
inline httpResult httpPutFile(int port, const std::string& target, const fs::path& file, off_t offset,
                              size_t length) {
    int s = connectLoopback(port);
    sendAll(s, fmt::format(
                   "PUT {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://127.0.0.1:{}\r\nContent-Length: "
                   "{}\r\nConnection: close\r\n\r\n",
                   target, port, port, length));
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + file.string());
    std::vector<char> buffer(bufferSize);
    for (size_t left = length; left > 0;) {
        ssize_t n = pread(fd, buffer.data(), std::min(left, buffer.size()), offset);
        if (n <= 0) fail("read " + file.string());
        sendAll(s, std::string_view(buffer.data(), static_cast<size_t>(n)));
        offset += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
    return readReply(s);
}

// One kept-alive connection speaking just enough HTTP/1.1 for the coordinator's replies.
class keptAliveClient {
public:
    // `forwardedFor`: an X-Forwarded-For address sent with every request (for a coordinator
    // that trusts loopback as its proxy), so that each client counts as one of its own.
    explicit keptAliveClient(int port, std::string forwardedFor = "")
        : forwardedFor_(std::move(forwardedFor)) {
        fd_ = connectLoopback(port);
    }
    keptAliveClient(const keptAliveClient&) = delete;
    keptAliveClient& operator=(const keptAliveClient&) = delete;
    ~keptAliveClient() { ::close(fd_); }

    // Sends a POST and returns the status and body of the reply.
    std::pair<int, std::string> post(const std::string& target, const std::string& body) {
        std::string request = "POST " + target + " HTTP/1.1\r\nHost: b\r\n" +
                              (forwardedFor_.empty() ? "" : "X-Forwarded-For: " + forwardedFor_ + "\r\n") +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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
    std::string forwardedFor_;
};

// The code of a coordinator's transfer record.
inline std::string codeOf(const std::string& body) {
    size_t at = body.find("\"code\":\"");
    return at == std::string::npos ? std::string() : body.substr(at + 8, 6);
}

}  // namespace bench
