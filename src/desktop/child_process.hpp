#pragma once
// Starting a child process with its standard streams redirected, and the few things done to
// it afterwards: waiting for its end and killing it. POSIX only.

#include "src/util/error.hpp"

#include <sys/types.h>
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

// SIGKILL; errors (a child already gone) are ignored.
void killChild(pid_t pid);

// The running executable's path as the platform reports it.
result<std::string> runningExecutablePath();

}  // namespace moravine
