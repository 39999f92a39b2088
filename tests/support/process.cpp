/*
 * Starts children with their outputs on two pipes, collects those outputs and reaps the child.
 * Standard output is handed out line by line, while standard error gathers in its own buffer
 * whenever a method here happens to run; there is no reader thread. A descriptor of -1 marks a
 * pipe that has ended, and exited_ marks a child already reaped, whose pid must not be used again.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace moravine::testing {

namespace {

using clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::string& workingDir, int& outFd, int& errFd) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of other children; an inherited write end would
    // hold the pipe open and delay its end of file. The copies made as 1 and 2 below do not carry
    // the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so that kill() also reaches anything the child starts.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is what lets kill() signal
    // -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write ends, or reading would never reach end of file after the
    // child exits.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("spawn " + argv[0]);
    }
    outFd = out[0];
    errFd = err[0];
    return pid;
}

// Reads what is available from fd into buffer; false at end of file.
bool drain(int fd, std::string& buffer) {
    char chunk[65536];
    // Blocks on an empty pipe, so callers poll first. A read error is treated like end of file.
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

int decodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string moravineBinary() {
    return MORAVINE_BINARY;
}

std::string makeTempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/moravine-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    return pattern;
}

processResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const std::string& workingDir) {
    childProcess child(argv, workingDir);
    processResult result;
    auto deadline = clock::now() + limit;
    // Read both pipes to their ends so a chatty child never blocks on a full pipe.
    while (true) {
        auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - clock::now(), clock::duration::zero())));
        if (!line) break;
        // Each line gets its break back, so output without a final newline gains one.
        result.out += *line + "\n";
    }
    // Leaves at least 100 ms for exiting, so a child that closed its output just before the limit
    // is not killed at once.
    result.exitCode = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - clock::now(), clock::duration(std::chrono::milliseconds(100)))));
    result.err = child.errText();
    return result;
}

childProcess::childProcess(const std::vector<std::string>& argv, const std::string& workingDir) {
    pid_ = spawn(argv, workingDir, outFd_, errFd_);
}

childProcess::~childProcess() {
    kill();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void childProcess::pumpErr() {
    if (errFd_ < 0) return;
    pollfd p{errFd_, POLLIN, 0};
    // A zero time-out makes this take only what is there now. Poll also reports a hang-up, and
    // drain() then finds the end.
    while (poll(&p, 1, 0) > 0) {
        if (!drain(errFd_, errBuffer_)) {
            close(errFd_);
            errFd_ = -1;
            return;
        }
    }
}

std::optional<std::string> childProcess::readLine(std::chrono::milliseconds limit) {
    auto deadline = clock::now() + limit;
    while (true) {
        if (auto nl = outBuffer_.find('\n'); nl != std::string::npos) {
            std::string line = outBuffer_.substr(0, nl);
            outBuffer_.erase(0, nl + 1);
            return line;
        }
        // After the end, a last line without a break is still delivered: "a\nb" gives "a", then
        // "b", then nothing.
        if (outFd_ < 0) {
            if (outBuffer_.empty()) return std::nullopt;
            std::string line;
            line.swap(outBuffer_);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // A partial line stays in outBuffer_ for the next call.
        if (left.count() <= 0) return std::nullopt;
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        // Standard error is watched too, as a child blocked on that full pipe would never write
        // its next line.
        int n = poll(fds, errFd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n <= 0) continue;
        if (fds[0].revents) {
            if (!drain(outFd_, outBuffer_)) {
                close(outFd_);
                outFd_ = -1;
            }
        }
        if (errFd_ >= 0 && fds[1].revents) pumpErr();
    }
}

std::optional<std::string> childProcess::waitForLinePrefix(const std::string& prefix,
                                                           std::chrono::milliseconds limit) {
    auto deadline = clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = readLine(left);
        if (!line) return std::nullopt;
        // Lines that do not match are consumed, so later calls will not see them.
        if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
}

std::string childProcess::errText() {
    pumpErr();
    return errBuffer_;
}

int childProcess::wait(std::chrono::milliseconds limit) {
    // A reaped child cannot be waited for twice, so the stored code answers repeated calls.
    if (exited_) return exitCode_;
    auto deadline = clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            exitCode_ = decodeStatus(status);
            pumpErr();
            return exitCode_;
        }
        if (clock::now() >= deadline) {
            kill();
            return -1;
        }
        // Both pipes are emptied while waiting, since a child stuck on a full one would never
        // exit. Standard output is kept for later readLine() calls.
        pumpErr();
        if (outFd_ >= 0) {
            pollfd p{outFd_, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && !drain(outFd_, outBuffer_)) {
                close(outFd_);
                outFd_ = -1;
            }
        }
        usleep(5000);
    }
}

void childProcess::kill() {
    // Once reaped, the pid may belong to another process.
    if (exited_ || pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    // The real status is dropped: a child that had ended by itself but was not yet reaped also
    // counts as -1.
    exitCode_ = -1;
    pumpErr();
}

long statusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a field from matching a longer name that begins the same way. stol skips
        // the leading blanks and stops before a unit such as "kB".
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace moravine::testing
