#pragma once
// Runs the agent as a child process of this same executable for the desktop launcher:
// starts it with the launcher's settings, waits until its local API answers, opens the
// website, kills it on request, notices when it ends by itself, and clears the transfer cache
// on request and after every end of the child. It reports one state and a one-line message
// for the control page; no operation returns an error.
//
// Thread-safety: start, stop and clearCache are meant to run on threads of their own and may
// overlap freely; each child also has an exit watcher thread. The lock guards the fields only
// and is never held across file system work, process calls, polling or callbacks; decisions
// are taken on the state as read under it.

#include "src/desktop/launcher_settings.hpp"
#include "src/util/error.hpp"

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace moravine {

// "stopped", "starting", "running", "stopping" or "error".
using controllerState = std::string;

struct controllerSnapshot {
    controllerState state;
    std::string message;
};

struct controllerCacheStats {
    int64_t files = 0;
    int64_t bytes = 0;
    error err;
};

class desktopController : public std::enable_shared_from_this<desktopController> {
public:
    using statusCallback = std::function<void(const controllerState&, const std::string&)>;

    // No child, "stopped", "Agent stopped — press Run to connect.". The callback, if any, is
    // called after each change of state or message, outside the lock.
    static std::shared_ptr<desktopController> create(launcherSettings settings, statusCallback onStatus = {});

    void notify(const controllerState& state, const std::string& message);
    controllerSnapshot snapshot() const;
    controllerCacheStats cacheStats() const;
    void clearCache();
    // Returns once the agent answers, or after about 75 seconds at the most.
    void start();
    // Returns when the child has ended, or after at most 3 seconds of waiting.
    void stop();

    // The pid of the agent child, or -1 when there is none. For tests and diagnostics.
    pid_t childPid() const;

private:
    struct doneSignal;
    struct child;

    desktopController(launcherSettings settings, statusCallback onStatus);
    // True while `c` is still the child and the state is still "starting".
    bool stillStarting(const std::shared_ptr<child>& c) const;
    bool pollReadiness(const std::shared_ptr<child>& c);
    void watchExit(std::shared_ptr<child> c, std::shared_ptr<doneSignal> done);
    // A child exists, or the state is "starting", "running" or "stopping". Under the lock.
    bool busyLocked() const;

    const launcherSettings settings_;

    mutable std::mutex mu_;
    std::shared_ptr<child> cmd_;
    std::shared_ptr<doneSignal> done_;
    controllerState state_ = "stopped";
    std::string message_;
    statusCallback onStatus_;
};

}  // namespace moravine
