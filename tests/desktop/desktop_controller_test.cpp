/*
 * Drives a desktopController directly, with real agent and relay processes, and checks it from
 * several sides: its snapshot, the ordered reports in statusLog, the child processes under /proc,
 * and the files in the data folder. A test first builds its desktopEnvironment, since the
 * controller and its child take their folder and listen address from those variables. Most state
 * is read straight after start() or stop() without polling, so the tests also pin down that both
 * calls return only once the outcome is known.
 */
#include "src/desktop/desktop_controller.hpp"

#include "tests/desktop/desktop_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace moravine::testing {
namespace {

const std::string stopped = "Agent stopped — press Run to connect.";
const std::string running = "Running — the Moravine website is connected.";
const std::string unexpected = "Agent stopped unexpectedly. Press Run to try again.";

// Every (state, message) the controller reported, in order.
class statusLog {
public:
    // The returned function keeps a pointer to this log, so the log must outlive the controller.
    // The tests declare the log first, which makes it the last of the two to be destroyed. The
    // lock is needed because reports may come from whichever thread calls start().
    desktopController::statusCallback callback() {
        return [this](const controllerState& state, const std::string& message) {
            std::lock_guard lock(mu_);
            entries_.push_back(state + ": " + message);
        };
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    int count(const std::string& entry) const {
        // Counts on a copy taken under the lock, so a report arriving meanwhile can't disturb the
        // iteration.
        auto all = entries();
        return static_cast<int>(std::count(all.begin(), all.end(), entry));
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> entries_;
};

// Processes whose parent is this test process.
int childProcessCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; entries such as "self" or "meminfo" are
        // passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readWholeFile(entry.path() / "stat");
        // "pid (comm) state ppid ...": the comm may hold spaces, so read after its ')'.
        const size_t close = stat.rfind(')');
        // A process can exit between the listing and the read. Its stat then reads as empty, no
        // ')' is found, and it is skipped.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        // A zombie has exited and merely waits to be reaped, so it doesn't count as running.
        if (parent == getpid() && state != "Z") ++count;
    }
    return count;
}

int modeOf(const std::filesystem::path& path) {
    struct stat st {};
    // -1 can't equal any permission value, so a missing file fails the comparison in the test.
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

launcherSettings settingsFor(const relayProcess& relay) {
    return {relay.address(), relay.coordinator(), "http://127.0.0.1:9/", MORAVINE_BINARY};
}

TEST(DesktopController, RunsTheAgentRefusesToClearItAndStopsItWithAnEmptyCache) {
    desktopEnvironment env;
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    // The baseline is taken after the relay is up and before the agent starts, so later counts
    // differ from it only by the controller's own child.
    const int relayOnly = childProcessCount();
    statusLog log;
    auto controller = desktopController::create(settingsFor(relay), log.callback());
    EXPECT_EQ(controller->snapshot().state, "stopped");
    EXPECT_EQ(controller->snapshot().message, stopped);

    controller->start();
    EXPECT_EQ(controller->snapshot().state, "running");
    EXPECT_EQ(controller->snapshot().message, running);
    // Comparing the whole list shows that exactly two reports were made, in this order, with
    // nothing reported by create().
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"starting: Starting the private connection agent…",
                                                       "running: " + running}));
    EXPECT_EQ(httpRequest(env.agentListen(), "GET", "/api/stats").status, 200);
    // The data folder and both logs must be closed to other users, whatever the umask of the test
    // run.
    EXPECT_EQ(modeOf(env.dataDir()), 0700);
    EXPECT_EQ(modeOf(env.dataDir() / "agent.log"), 0600);
    EXPECT_EQ(modeOf(env.dataDir() / "agent-error.log"), 0600);
    EXPECT_NE(readWholeFile(env.dataDir() / "agent.log").find("MORAVINE_APP=http://" + env.agentListen()),
              std::string::npos);

    // A running child is neither cleared under nor started twice.
    const pid_t child = controller->childPid();
    env.putCacheFile("uploads", "123456.wire", 10);
    controller->clearCache();
    // The refusal is reported as an error although the child is still alive. The start() below
    // therefore begins from the error state and must still keep the same process.
    EXPECT_EQ(controller->snapshot().state, "error");
    EXPECT_EQ(controller->snapshot().message, "Stop the agent before clearing temporary files.");
    EXPECT_TRUE(std::filesystem::exists(env.dataDir() / "uploads" / "123456.wire"));
    controller->start();
    EXPECT_EQ(controller->childPid(), child);
    EXPECT_EQ(httpRequest(env.agentListen(), "GET", "/api/stats").status, 200);

    controller->stop();
    EXPECT_EQ(controller->childPid(), -1);
    EXPECT_EQ(controller->snapshot().state, "stopped");
    EXPECT_EQ(controller->snapshot().message, stopped);
    auto entries = log.entries();
    // Guards the size() - 2 index below, which would wrap around on a shorter list.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], "stopping: Stopping the private connection agent…");
    EXPECT_EQ(entries.back(), "stopped: " + stopped);
    // The upload that clearCache() refused to touch is gone now, so stop() itself empties the
    // cache once the agent has ended.
    EXPECT_TRUE(env.cacheFoldersEmpty());
    EXPECT_EQ(childProcessCount(), relayOnly);
}

TEST(DesktopController, TwoQuickStartsStartOneChildAndABrowserThatCannotOpenIsNamedInTheMessage) {
    desktopEnvironment env;
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    // Nothing on PATH opens a browser.
    scratchDir emptyPath;
    // The desktopEnvironment constructor sets this variable, so it can only be removed after env
    // exists. With it gone, start() really tries to open a browser.
    unsetenv("MORAVINE_TEST_NO_BROWSER");
    setenv("PATH", emptyPath.path().c_str(), 1);
    const int relayOnly = childProcessCount();
    statusLog log;
    auto controller = desktopController::create(settingsFor(relay), log.callback());
    std::thread first([&] { controller->start(); });
    std::thread second([&] { controller->start(); });
    first.join();
    second.join();
    EXPECT_EQ(controller->snapshot().state, "running");
    // One starting report and one extra child together show that the second call neither launched
    // an agent nor announced one, whichever thread came first.
    EXPECT_EQ(log.count("starting: Starting the private connection agent…"), 1);
    EXPECT_EQ(log.count("running: " + running), 1);
    // The ordinary running report is made as well. This one follows when no browser opens, and its
    // text is what the snapshot keeps.
    EXPECT_EQ(log.count("running: Running — open 127.0.0.1 in your browser."), 1);
    EXPECT_EQ(controller->snapshot().message, "Running — open 127.0.0.1 in your browser.");
    EXPECT_EQ(childProcessCount(), relayOnly + 1);
    controller->stop();
    EXPECT_EQ(childProcessCount(), relayOnly);
}

TEST(DesktopController, AnAgentThatCannotReachItsRelayEndsInError) {
    desktopEnvironment env;
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    // Only the port in the address changes: with 5000 as the free port, "/tcp/4001/" would become
    // "/tcp/5000/". The rest stays well formed, so the agent fails on connecting and not on
    // parsing.
    launcherSettings settings = settingsFor(relay);
    // The relay's own peer ID on a port where nothing listens.
    settings.relayAddress = std::regex_replace(relay.address(), std::regex("/(tcp|udp)/[0-9]+/"),
                                               "/$1/" + std::to_string(freeLoopbackPort()) + "/");
    statusLog log;
    auto controller = desktopController::create(settings, log.callback());
    controller->start();
    EXPECT_EQ(controller->snapshot().state, "error");
    EXPECT_EQ(controller->snapshot().message, unexpected);
    EXPECT_EQ(log.entries().back(), "error: " + unexpected);
    // A child that starts but never reaches its relay must not be announced as running, even
    // briefly.
    EXPECT_EQ(log.count("running: " + running), 0);
    EXPECT_FALSE(readWholeFile(env.dataDir() / "agent-error.log").empty());
    EXPECT_EQ(controller->childPid(), -1);
}

TEST(DesktopController, WithoutAChildStopReportsStoppedAndClearEmptiesTheCache) {
    desktopEnvironment env;
    // No agent is started here, so the first three settings are placeholders, and leaving out the
    // callback shows that it is optional.
    auto controller = desktopController::create({"unused", "unused", "unused", MORAVINE_BINARY});
    // Puts a different state in place first, so that the stopped state below must come from stop()
    // and not from create().
    controller->notify("error", "anything");
    controller->stop();
    EXPECT_EQ(controller->snapshot().state, "stopped");
    EXPECT_EQ(controller->snapshot().message, stopped);

    env.putCacheFile("uploads", "111111.wire", 3);
    env.putCacheFile("archives", std::string(32, 'a') + ".wire", 5);
    std::filesystem::create_directories(env.dataDir());
    // The key lies beside the cache folders in the same data folder. It must survive clearing, and
    // it isn't counted in the statistics.
    std::ofstream(env.dataDir() / "device.key") << "key";
    auto stats = controller->cacheStats();
    EXPECT_FALSE(stats.err);
    EXPECT_EQ(stats.files, 2);
    // The two cache files hold 3 + 5 = 8 bytes; the 3 bytes of device.key would have made it 11.
    EXPECT_EQ(stats.bytes, 8);

    controller->clearCache();
    EXPECT_EQ(controller->snapshot().state, "stopped");
    EXPECT_EQ(controller->snapshot().message, "Temporary cache cleared. Press Run when you're ready.");
    EXPECT_TRUE(env.cacheFoldersEmpty());
    EXPECT_TRUE(std::filesystem::exists(env.dataDir() / "device.key"));
}

TEST(DesktopController, ListenAddressComesFromTheTestVariableOnlyWhenItIsALoopbackAddress) {
    struct row {
        const char* value;  // nullptr: unset
        const char* want;
    };
    for (const row& r : std::vector<row>{{nullptr, "127.0.0.1:8941"},
                                         {"127.0.0.1:9999", "127.0.0.1:9999"},
                                         {"  127.0.0.1:9999\n", "127.0.0.1:9999"},
                                         {"localhost:9999", "127.0.0.1:8941"},
                                         {"0.0.0.0:1", "127.0.0.1:8941"},
                                         {"127.0.0.1", "127.0.0.1:8941"},
                                         {"127.0.0.1:", "127.0.0.1:"},
                                         {"127.0.0.1:1", "127.0.0.1:1"}}) {
        // A null value would be invalid as trace text, so the unset row gets a label.
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        if (r.value) {
            setenv("MORAVINE_TEST_LISTEN", r.value, 1);
        } else {
            unsetenv("MORAVINE_TEST_LISTEN");
        }
        EXPECT_EQ(controllerListenAddress(), r.want);
    }
}

}  // namespace
}  // namespace moravine::testing
