#include "src/desktop/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace moravine {

namespace {

// posix_spawn's attributes and file actions, released on every path.
struct spawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    spawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~spawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    spawnSetup(const spawnSetup&) = delete;
    spawnSetup& operator=(const spawnSetup&) = delete;
};

error systemError(int code) {
    return error(std::strerror(code));
}

}  // namespace

result<pid_t> startChild(const std::vector<std::string>& argv, const childStreams& streams) {
    if (argv.empty()) return error("no program to start");
    spawnSetup setup;
    int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && streams.stdoutFd >= 0)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, streams.stdoutFd, STDOUT_FILENO);
    if (rc == 0 && streams.stderrFd >= 0)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, streams.stderrFd, STDERR_FILENO);
#ifdef __APPLE__
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
    // Descriptors that are not close-on-exec (the launcher's listening socket among them)
    // would otherwise outlive the launcher inside the agent.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
    if (rc != 0) return systemError(rc);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    rc = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, args.data(), environ);
    if (rc != 0) return systemError(rc);
    return pid;
}

bool waitForChild(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool childHandle::wait() {
    // Learn of the end first and leave the zombie (and so the PID) in place...
    siginfo_t info{};
    bool ended = false;
    for (;;) {
        ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
        if (ended || errno != EINTR) break;
    }
    // ...then reap under the lock, so no kill() is between its check and its signal. Without
    // a known end (not our child) nothing is reaped, and nothing is signalled from now on.
    std::lock_guard lock(mu_);
    reaped_ = true;
    return ended && waitForChild(pid_);
}

bool childHandle::kill() {
    std::lock_guard lock(mu_);
    if (reaped_ || pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    return true;
}

result<std::string> runningExecutablePath() {
#ifdef __APPLE__
    uint32_t size = PATH_MAX;
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        path.assign(size, '\0');
        if (_NSGetExecutablePath(path.data(), &size) != 0) return error("executable path unknown");
    }
    path.resize(std::strlen(path.c_str()));
    return path;
#else
    std::string path(PATH_MAX, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return systemError(errno);
    if (static_cast<size_t>(n) >= path.size()) return error("executable path too long");
    path.resize(static_cast<size_t>(n));
    return path;
#endif
}

}  // namespace moravine
