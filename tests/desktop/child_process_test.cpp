#include "src/desktop/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>

namespace moravine {
namespace {

std::unique_ptr<childHandle> start(const std::string& script) {
    auto pid = startChild({"/bin/sh", "-c", script}, {});
    EXPECT_TRUE(pid) << (pid ? "" : pid.err().text());
    return std::make_unique<childHandle>(pid ? *pid : -1);
}

TEST(ChildHandle, SignalsOnlyAChildThatHasNotBeenReaped) {
    // Running: the kill reaches it, and its end is a failure.
    auto running = start("exec sleep 60");
    EXPECT_TRUE(running->kill());
    EXPECT_FALSE(running->wait());
    EXPECT_FALSE(running->kill()) << "reaped: its PID may belong to another process by now";

    // Ended on its own: after the reap nothing is sent.
    auto exited = start("exit 0");
    EXPECT_TRUE(exited->wait());
    EXPECT_FALSE(exited->kill());
    auto failed = start("exit 3");
    EXPECT_FALSE(failed->wait());
    EXPECT_FALSE(failed->kill());
}

TEST(ChildHandle, AKillWhileTheWatcherWaitsEndsTheChild) {
    // The watcher waits on its own thread, as the launcher's does; the kill, from another
    // thread, is what ends the child.
    auto child = start("exec sleep 60");
    auto watched = std::async(std::launch::async, [&] { return child->wait(); });
    EXPECT_TRUE(child->kill());
    EXPECT_FALSE(watched.get());
    EXPECT_FALSE(child->kill());
    EXPECT_EQ(::kill(child->pid(), 0), -1) << "the child has been reaped";
}

}  // namespace
}  // namespace moravine
