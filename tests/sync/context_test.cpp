/*
 * Checks how contexts end: by cancel or by deadline, passing the end and its reason down to
 * children but not up to the parent, and waking waiters and callbacks. Callback registrations are
 * held in locals because dropping one withdraws its callback. The last two tests repeat a race
 * between threads for 200 rounds, so that different interleavings get a chance to occur.
 */
#include "src/sync/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace moravine {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
    auto root = context::background();
    root->cancel();
    EXPECT_FALSE(root->isDone());
    EXPECT_FALSE(root->err());
    EXPECT_FALSE(root->deadline());
    EXPECT_FALSE(root->waitFor(1ms));
    bool called = false;
    auto reg = root->onDone([&] { called = true; });
    EXPECT_FALSE(called);
}

TEST(Context, CancelEndsChildrenButNotParent) {
    auto parent = context::withCancel(context::background());
    auto child = context::withCancel(parent);
    // The hour is far beyond the test's run, so the grandchild can end only through its parent's
    // cancel, and its error text shows the reason was inherited.
    auto grandchild = context::withTimeout(child, 1h);
    auto sibling = context::withCancel(parent);

    child->cancel();
    EXPECT_TRUE(child->isDone());
    EXPECT_TRUE(grandchild->isDone());
    EXPECT_EQ(grandchild->err().text(), "context canceled");
    EXPECT_EQ(child->err().text(), "context canceled");
    EXPECT_FALSE(parent->isDone());
    EXPECT_FALSE(sibling->isDone());

    parent->cancel();
    EXPECT_TRUE(sibling->isDone());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
    // A negative timeout puts the deadline in the past, so the context has ended on creation and
    // no wait is needed.
    auto parent = context::withTimeout(context::background(), -1s);
    EXPECT_TRUE(parent->isDone());
    EXPECT_EQ(parent->err().text(), "context deadline exceeded");
    auto child = context::withCancel(parent);
    EXPECT_TRUE(child->isDone());
    EXPECT_EQ(child->err().text(), "context deadline exceeded");
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
    auto ctx = context::withTimeout(context::background(), 50ms);
    ASSERT_TRUE(ctx->deadline());
    EXPECT_FALSE(ctx->isDone());
    std::promise<void> fired;
    auto reg = ctx->onDone([&] { fired.set_value(); });
    // waitFor returns as soon as the context ends, well before its own limit.
    auto start = context::clock::now();
    EXPECT_TRUE(ctx->waitFor(30s));
    EXPECT_LT(context::clock::now() - start, 20s);
    EXPECT_GE(context::clock::now(), *ctx->deadline());
    EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
    // Waits for the callback instead of assuming that it finished before waitFor returned.
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
    // A later cancel does not change the reason.
    ctx->cancel();
    EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
    auto parent = context::withTimeout(context::background(), 1h);
    // A child can shorten its parent's deadline but not extend it: the 2h request is held to the
    // parent's 1h, while 1min stands.
    auto later = context::withTimeout(parent, 2h);
    auto earlier = context::withTimeout(parent, 1min);
    EXPECT_EQ(*later->deadline(), *parent->deadline());
    EXPECT_LT(*earlier->deadline(), *parent->deadline());
    EXPECT_EQ(*context::withCancel(parent)->deadline(), *parent->deadline());
}

TEST(Context, WaitForTimesOutWhileRunning) {
    auto ctx = context::withCancel(context::background());
    EXPECT_FALSE(ctx->waitFor(10ms));
    EXPECT_FALSE(ctx->isDone());
    EXPECT_FALSE(ctx->err());
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
    auto ctx = context::withCancel(context::background());
    std::thread canceller([ctx] { ctx->cancel(); });
    // Must return whether the cancel comes before or during the wait, as the thread may run at
    // either time.
    ctx->wait();
    EXPECT_EQ(ctx->err().text(), "context canceled");
    canceller.join();
}

TEST(Context, CallbackOnEndedContextRunsAtOnce) {
    auto ctx = context::withCancel(context::background());
    ctx->cancel();
    int calls = 0;
    auto reg = ctx->onDone([&] { ++calls; });
    // Checked without waiting, so the callback must have finished before onDone returned.
    EXPECT_EQ(calls, 1);
}

TEST(Context, UnregisteredCallbackNeverRuns) {
    auto ctx = context::withCancel(context::background());
    int calls = 0;
    {
        auto reg = ctx->onDone([&] { ++calls; });
    }
    auto kept = ctx->onDone([&] { calls += 10; });
    auto dropped = ctx->onDone([&] { calls += 100; });
    dropped.reset();
    ctx->cancel();
    ctx->cancel();
    // The different increments show which callbacks ran: 10 means only the kept one, once. The
    // scoped one would make it 11, the dropped one 110, and a repeat on the second cancel 20.
    EXPECT_EQ(calls, 10);
}

TEST(Context, ConcurrentCancelAndUnregisterAreSafe) {
    // Many rounds of a race between cancel() on one thread and unregistering on another;
    // the sanitizers catch a callback that runs after its registration is gone.
    for (int round = 0; round < 200; ++round) {
        auto ctx = context::withCancel(context::background());
        auto flag = std::make_unique<std::atomic<int>>(0);
        auto reg = ctx->onDone([f = flag.get()] { f->fetch_add(1); });
        std::thread canceller([ctx] { ctx->cancel(); });
        reg.reset();
        // Either thread may win, so 0 and 1 are both right. Once reset() has returned, the
        // callback must be neither running nor able to start, because the flag it points to is
        // freed next.
        int seen = flag->load();
        flag.reset();
        canceller.join();
        EXPECT_LE(seen, 1);
    }
}

TEST(Context, ChildDestroyedWhileParentCancels) {
    for (int round = 0; round < 200; ++round) {
        auto parent = context::withCancel(context::background());
        std::vector<contextPtr> children;
        for (int i = 0; i < 8; ++i) children.push_back(context::withTimeout(parent, 1h));
        std::thread canceller([parent] { parent->cancel(); });
        // Drops the test's only handles to the eight children while the other thread may be ending
        // them through the parent.
        children.clear();
        canceller.join();
        EXPECT_TRUE(parent->isDone());
    }
}

}  // namespace
}  // namespace moravine
