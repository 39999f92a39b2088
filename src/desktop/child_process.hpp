#pragma once
// Starting a child process with its standard streams redirected, and the few things done to
// it afterwards: waiting for its end and killing it. POSIX only.

#include "src/util/error.hpp"

#include <sys/types.h>
#include <mutex>
#include <string>
#include <vector>

namespace moravine {

struct childStreams {
    int stdoutFd = -1;  // becomes the child's standard output
    int stderrFd = -1;  // becomes the child's standard error
    // The child's standard input is always the null device.
};

// Starts `argv[0]` (looked up on PATH when it has no slash) with `argv`, inheriting the environment and the
// working folder. Only the three standard streams pass to the child: every other descriptor of this process
// (sockets, log files of other children) stays here. Does not wait.
result<pid_t> startChild(const std::vector<std::string>& argv, const childStreams& streams);

// Waits for the child to end; true only when it exited with status 0 (a death by signal or a
// failure to wait is a failure).
bool waitForChild(pid_t pid);

// A started child that is signalled only while it is known not to have been reaped. Until
// its parent reaps it, an ended child stays a zombie that keeps its PID, so a signal sent
// before the reap reaches the child (or nothing); one sent after could reach an unrelated
// process that has since been given the same number. wait() therefore learns of the end
// without reaping, then reaps under the lock that kill() holds while it signals.
//
// Thread-safety: one thread waits; kill() from any thread, at any time.
class childHandle {
public:
    explicit childHandle(pid_t pid) : pid_(pid) {}
    childHandle(const childHandle&) = delete;
    childHandle& operator=(const childHandle&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the child to end and reaps it; true only when it exited with status 0 (a
    // death by signal or a failure to wait is a failure).
    bool wait();
    // SIGKILL, unless the child has been reaped: then nothing is sent and the result is false.
    // A failing signal is otherwise ignored.
    bool kill();

private:
    const pid_t pid_;
    std::mutex mu_;
    bool reaped_ = false;
};

// The running executable's path as the platform reports it.
result<std::string> runningExecutablePath();

}  // namespace moravine
