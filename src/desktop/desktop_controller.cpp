/*
 * Runs at most one agent child at a time and turns its life into a state and a message. start
 * claims the "starting" state, launches the child, publishes it in cmd_ and polls until the agent
 * answers; a detached watcher waits for the exit, cleans up and reports the end. stop marks the
 * state, kills the child and waits for the watcher's done signal. The threads meet only through
 * the fields under mu_, and a new child object per run lets a late thread see that its run is no
 * longer the current one.
 */
#include "src/desktop/desktop_controller.hpp"

#include "src/agent/transfer_cache.hpp"
#include "src/desktop/child_process.hpp"
#include "src/desktop/open_url.hpp"
#include "src/http/client.hpp"
#include "src/sync/context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace moravine {

namespace {

constexpr const char* stoppedMessage = "Agent stopped — press Run to connect.";
constexpr const char* startingMessage = "Starting the private connection agent…";
constexpr const char* stoppingMessage = "Stopping the private connection agent…";
constexpr const char* runningMessage = "Running — the Moravine website is connected.";

// One poll costs at most 250 ms of pause and 1 s of request, so 60 polls take up to 60 × 1.25 s =
// 75 s.
constexpr int readinessPolls = 60;
constexpr auto pollPause = std::chrono::milliseconds(250);
constexpr auto pollRequestLimit = std::chrono::seconds(1);
constexpr auto stopWaitLimit = std::chrono::seconds(3);

// Opens a log for appending, creating it with mode 0600; -1 on failure. Close-on-exec, so only
// the child it is handed to receives it.
int openLog(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// write may take only part of the line, so the loop goes on with the rest. A failure drops what is
// left, as there is no other place to report it.
void appendLine(int fd, const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

// "https://moravine.example:8443/x" -> "moravine.example".
std::string hostNameOf(const std::string& origin) {
    // Text that does not parse as a URL is returned whole, so the message still names something.
    auto parsed = http::parseURL(origin, "Get");
    if (parsed) return parsed->host;
    return origin;
}

}  // namespace

// Given once by the exit watcher, after the child ended and was cleaned up and reported.
struct desktopController::doneSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool given = false;

    void give() {
        {
            std::lock_guard lock(mu);
            given = true;
        }
        cv.notify_all();
    }
    // The flag, not the notification, is what counts: a waiter that arrives after give() returns
    // at once, and a spurious wakeup goes back to waiting.
    void waitFor(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, limit, [&] { return given; });
    }
};

// Everything that belongs to one run, shared by start, stop and the watcher. start fills in
// process before it publishes the object in cmd_, so code that got its child from cmd_ may use
// process without a null check.
struct desktopController::child {
    std::unique_ptr<childHandle> process;
    int agentLog = -1;
    int agentErrorLog = -1;
    std::filesystem::path dataDir;
};

std::shared_ptr<desktopController> desktopController::create(launcherSettings settings,
                                                             statusCallback onStatus) {
    return std::shared_ptr<desktopController>(
        new desktopController(std::move(settings), std::move(onStatus)));
}

desktopController::desktopController(launcherSettings settings, statusCallback onStatus)
    : settings_(std::move(settings)), message_(stoppedMessage), onStatus_(std::move(onStatus)) {}

void desktopController::notify(const controllerState& state, const std::string& message) {
    statusCallback callback;
    {
        std::lock_guard lock(mu_);
        state_ = state;
        message_ = message;
        // Copied under the lock and called after it is released, so a callback may call snapshot()
        // without deadlocking on mu_.
        callback = onStatus_;
    }
    if (callback) callback(state, message);
}

controllerSnapshot desktopController::snapshot() const {
    std::lock_guard lock(mu_);
    return {state_, message_};
}

pid_t desktopController::childPid() const {
    std::lock_guard lock(mu_);
    return cmd_ ? cmd_->process->pid() : -1;
}

controllerCacheStats desktopController::cacheStats() const {
    auto dataDir = moravineDataDir();
    if (!dataDir) return {0, 0, dataDir.err()};
    auto stats = transferCacheStats(*dataDir);
    if (!stats) return {0, 0, stats.err()};
    return {stats->files, stats->bytes, {}};
}

bool desktopController::busyLocked() const {
    // cmd_ alone is not enough: it stays null while start opens the logs and launches the child,
    // and a second start in that time would launch another one.
    return cmd_ != nullptr || state_ == "starting" || state_ == "running" || state_ == "stopping";
}

void desktopController::clearCache() {
    bool busy;
    {
        std::lock_guard lock(mu_);
        busy = busyLocked();
    }
    if (busy) {
        notify("error", "Stop the agent before clearing temporary files.");
        return;
    }
    auto dataDir = moravineDataDir();
    // clearTransferCache returns an error, which tests true on failure, so either a missing data
    // folder or a failed clearing ends here.
    if (!dataDir || clearTransferCache(*dataDir)) {
        notify("error", "Temporary files could not be cleared.");
        return;
    }
    notify("stopped", "Temporary cache cleared. Press Run when you're ready.");
}

bool desktopController::stillStarting(const std::shared_ptr<child>& c) const {
    std::lock_guard lock(mu_);
    return cmd_ == c && state_ == "starting";
}

void desktopController::start() {
    statusCallback callback;
    {
        std::lock_guard lock(mu_);
        // The busy test and the move to "starting" share one locked section, so of two overlapping
        // calls only one goes on and the other returns without a report.
        if (busyLocked()) return;
        state_ = "starting";
        message_ = startingMessage;
        callback = onStatus_;
    }
    if (callback) callback("starting", startingMessage);

    auto dataDir = moravineDataDir();
    if (!dataDir) return notify("error", "Could not find the Moravine data folder.");
    if (createPrivateDirs(*dataDir)) return notify("error", "Could not create the Moravine data folder.");
    std::string executable = settings_.agentExecutable;
    if (executable.empty()) {
        auto self = runningExecutablePath();
        if (!self) return notify("error", "Could not locate the Moravine application.");
        executable = *self;
    }

    auto c = std::make_shared<child>();
    // Kept with the run so that the watcher later clears the cache of the same folder this agent
    // was given.
    c->dataDir = *dataDir;
    c->agentLog = openLog(*dataDir / "agent.log");
    if (c->agentLog < 0) return notify("error", "Could not open the Moravine log.");
    c->agentErrorLog = openLog(*dataDir / "agent-error.log");
    if (c->agentErrorLog < 0) {
        closeFd(c->agentLog);
        return notify("error", "Could not open the Moravine error log.");
    }

    // The executable is by default this very program, which runs the launcher when it gets no
    // arguments; "agent" makes the child take the other role.
    const std::vector<std::string> argv = {executable,      "agent",
                                           "--relay",       settings_.relayAddress,
                                           "--coordinator", settings_.coordinatorURL,
                                           "--listen",      controllerListenAddress(),
                                           "--data",        dataDir->string(),
                                           "--site",        settings_.websiteOrigin};
    auto pid = startChild(argv, {c->agentLog, c->agentErrorLog});
    if (!pid) {
        closeFd(c->agentLog);
        closeFd(c->agentErrorLog);
        return notify("error", "Agent could not start: " + pid.err().text());
    }
    // From here on the log descriptors are the watcher's to close; the failure paths above had to
    // close them themselves.
    c->process = std::make_unique<childHandle>(*pid);

    auto done = std::make_shared<doneSignal>();
    bool overtaken = false;
    {
        std::lock_guard lock(mu_);
        cmd_ = c;
        done_ = done;
        // A stop that came between "starting" and now found no child to kill; this child is
        // not wanted any more, so it goes the way a stopped one does.
        overtaken = state_ != "starting";
    }
    // Started only after cmd_ and done_ are set. A child that exits at once could otherwise be
    // reaped before it was published, and cmd_ would then hold a dead child that no watcher
    // removes. The captured shared pointer keeps the controller alive until the exit is handled.
    std::thread([self = shared_from_this(), c, done] { self->watchExit(c, done); }).detach();
    if (overtaken) {
        stop();
        return;
    }

    if (pollReadiness(c)) return;
    // stop comes first because the watcher reports "stopped" before it gives the done signal; the
    // error then replaces that message instead of being replaced by it.
    stop();
    notify("error", "Agent did not become ready. Press Run to try again.");
}

// True when the polling ended because the agent answered or because this start is no longer
// the current one; false after every poll went unanswered.
bool desktopController::pollReadiness(const std::shared_ptr<child>& c) {
    for (int poll = 0; poll < readinessPolls; ++poll) {
        // A stop, or the child's own exit, ends the polling here; that other thread reports the
        // outcome, so start adds nothing.
        if (!stillStarting(c)) return true;
        std::this_thread::sleep_for(pollPause);
        const std::string url = "http://" + controllerListenAddress() + "/api/stats";
        auto reply = http::get(context::withTimeout(context::background(), pollRequestLimit), url, 0);
        if (!reply || reply->status != 200) continue;
        // The request may have taken up to a second, so the state is looked at again before
        // "running" is reported over a stop that came meanwhile.
        if (!stillStarting(c)) return true;
        notify("running", runningMessage);
        // openURL returns an error, so this second message appears only when the browser command
        // could not be started; it tells the user which site to open by hand.
        if (openURL(settings_.websiteOrigin))
            notify("running", "Running — open " + hostNameOf(settings_.websiteOrigin) + " in your browser.");
        return true;
    }
    return false;
}

void desktopController::watchExit(std::shared_ptr<child> c, std::shared_ptr<doneSignal> done) {
    const bool succeeded = c->process->wait();
    // The error log stays open a little longer than the agent log, because a failed cache cleanup
    // is written to it.
    closeFd(c->agentLog);
    if (error err = clearTransferCache(c->dataDir))
        appendLine(c->agentErrorLog, "cache cleanup after agent exit: " + err.text() + "\n");
    closeFd(c->agentErrorLog);

    controllerState state;
    {
        std::lock_guard lock(mu_);
        // Only the current run may be cleared. After an ordinary stop state_ still reads
        // "stopping" here, so busyLocked() keeps a new start out until the report below.
        if (cmd_ == c) {
            cmd_.reset();
            done_.reset();
        }
        state = state_;
    }
    // A killed child does not count as succeeded, so "stopping" is what tells a requested end from
    // a crash.
    if (state == "stopping" || succeeded) {
        notify("stopped", stoppedMessage);
    } else {
        notify("error", "Agent stopped unexpectedly. Press Run to try again.");
    }
    // Given last, so whoever waits in stop finds the cache cleared and the final state already
    // set.
    done->give();
}

void desktopController::stop() {
    std::shared_ptr<child> c;
    std::shared_ptr<doneSignal> done;
    statusCallback callback;
    {
        // The copies keep the child and its signal alive after the watcher resets the fields.
        // "stopping" is set before the kill, so the watcher cannot take the exit for an unexpected
        // one.
        std::lock_guard lock(mu_);
        c = cmd_;
        done = done_;
        if (c) {
            state_ = "stopping";
            message_ = stoppingMessage;
            callback = onStatus_;
        }
    }
    // With no child the state still becomes "stopped", and a start that is just launching one
    // reads that as having been overtaken.
    if (!c) return notify("stopped", stoppedMessage);
    if (callback) callback("stopping", stoppingMessage);
    // Never by a bare PID: the watcher may have reaped the child already.
    c->process->kill();
    // If the limit passes first, stop returns with the state still "stopping", and the watcher
    // reports the end later.
    done->waitFor(stopWaitLimit);
}

}  // namespace moravine
