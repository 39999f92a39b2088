#pragma once
// Runs real child processes for tests: the moravine binary, a relay, a js-libp2p peer.

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace moravine::testing {

struct processResult {
    int exitCode = -1;  // -1 when killed by a signal or timed out
    std::string out;
    std::string err;
};

// Runs the program to completion (killing it after the time limit) and captures both outputs.
processResult runProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(60),
                         const std::string& workingDir = "");

// A process that runs beside the test; killed when the object goes away.
class childProcess {
public:
    explicit childProcess(const std::vector<std::string>& argv, const std::string& workingDir = "");
    ~childProcess();
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    // Next line of standard output, without its line break; nothing on end or time-out.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the line starting with the prefix and returns the rest of it.
    std::optional<std::string> waitForLinePrefix(const std::string& prefix,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Everything read from standard error so far (drained in the background).
    std::string errText();
    // Waits for exit; the exit code, or -1 after a signal or time-out (the child is then killed).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    void kill();
    pid_t pid() const { return pid_; }

private:
    void pumpErr();
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string outBuffer_;
    std::string errBuffer_;
    bool exited_ = false;
    int exitCode_ = -1;
};

// Path of the moravine executable under test.
std::string moravineBinary();

// A fresh temporary folder, removed by the caller when it wishes (tests leave them in /tmp).
std::string makeTempDir();

// A field of /proc/<pid>/status ("VmHWM", "Threads") as its number (KiB for sizes); -1 when
// absent.
long statusField(pid_t pid, const std::string& field);

}  // namespace moravine::testing
