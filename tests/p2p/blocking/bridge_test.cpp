// The bridge between blocking callers and an event loop, over a real io_context: values come
// back from callbacks and coroutines, a closed bridge wakes its callers, and nothing reaches
// the loop after close().

#include "p2p/blocking/bridge.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <stdexcept>
#include <thread>

namespace p2p {
namespace {

using namespace std::chrono_literals;

// An io_context run by a thread of its own for the length of a test.
class loopThread {
public:
    loopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~loopThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& context() { return io_; }
    std::thread::id id() const { return thread_.get_id(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

awaitable<int> twice(int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(useAwaitable);
    co_return value * 2;
}

awaitable<int> throws() {
    co_await asio::post(co_await asio::this_coro::executor, useAwaitable);
    throw std::runtime_error("a bug");
}

TEST(BlockingBridge, HandsBackWhatTheLoopCompletesWith) {
    loopThread loop;
    blockingBridge bridge(loop.context().get_executor());
    // A callback completed later by a timer on the loop, as socket operations complete.
    std::thread::id ranOn;
    auto viaCallback = bridge.run<int>(
        [&](auto done) {
            ranOn = std::this_thread::get_id();
            auto timer = std::make_shared<asio::steady_timer>(loop.context(), 1ms);
            timer->async_wait([timer, done](boost::system::error_code) { done(7); });
        },
        -1);
    EXPECT_EQ(viaCallback, 7);
    EXPECT_EQ(ranOn, loop.id()) << "the work runs on the loop's thread";
    EXPECT_EQ(bridge.call<int>([] { return twice(21); }, -1), 42);
    EXPECT_EQ(bridge.call<int>([] { return throws(); }, -3), -3) << "an exception reads as aborted";
}

TEST(BlockingBridge, CloseWakesAWaitingCallerAndDropsALateValue) {
    loopThread loop;
    blockingBridge bridge(loop.context().get_executor());
    std::promise<std::function<void(int)>> held;
    auto caller = std::async(std::launch::async,
                             [&] { return bridge.run<int>([&](auto done) { held.set_value(done); }, -5); });
    // The work holds its completion and never calls it: only close() can end the wait.
    auto done = held.get_future().get();
    bridge.close();
    ASSERT_EQ(caller.wait_for(10s), std::future_status::ready) << "close() woke the caller";
    EXPECT_EQ(caller.get(), -5);
    done(9);  // the late value goes nowhere
    EXPECT_TRUE(bridge.closed());
}

TEST(BlockingBridge, AClosedBridgeRefusesWorkWithoutPostingIt) {
    // Nobody runs this loop: whatever reached it would show in poll().
    asio::io_context io;
    blockingBridge bridge(io.get_executor());
    bridge.close();
    bool ran = false;
    EXPECT_EQ(bridge.run<int>(
                  [&](auto done) {
                      ran = true;
                      done(1);
                  },
                  -2),
              -2);
    EXPECT_EQ(bridge.call<int>([] { return twice(1); }, -4), -4);
    EXPECT_EQ(io.poll(), 0u) << "nothing was posted";
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace p2p
