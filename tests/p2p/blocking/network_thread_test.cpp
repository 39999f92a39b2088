/*
 * Exercises the thread that runs network coroutines and the bounded pool that runs blocking
 * handlers, both from ordinary test threads. Calls into the network thread carry a fallback value,
 * so a refused or abandoned call shows up as that number instead of a doubled answer. The pool
 * tests park handlers on one shared future, which keeps slots occupied while the limits are
 * probed. Fulfilling the promise then lets the handlers finish, and it has to come before the
 * close that is expected to succeed.
 */
#include "p2p/blocking/network_thread.hpp"

#include "p2p/blocking/handler_threads.hpp"
#include "p2p/crypto/private_key.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <thread>

namespace p2p {
namespace {

using namespace std::chrono_literals;

// Doubling keeps a real result apart from the fallbacks: 21 gives 42 and 1 gives 2, while the
// fallbacks are negative.
awaitable<int> answer(int value) {
    co_return value * 2;
}

// Signals once it is running on the executor, then suspends on an hour-long timer, so within a
// test it ends only by being stopped. The shared pointer is a by-value parameter, so the coroutine
// frame keeps the promise alive.
awaitable<int> waitForever(std::shared_ptr<std::promise<void>> started) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    started->set_value();
    co_await timer.async_wait(useAwaitable);
    co_return 1;
}

TEST(NetworkThread, CallRunsOnTheNetworkThreadAndReturnsTheResult) {
    auto net = networkThread::start();
    EXPECT_FALSE(net->isCurrent());
    EXPECT_EQ(net->call<int>([] { return answer(21); }, -1), 42);
    std::promise<bool> onThread;
    // Capturing locals by reference works here because the get() below blocks until the handler
    // has stored its value.
    ASSERT_TRUE(net->post([&] { onThread.set_value(net->isCurrent()); }));
    EXPECT_TRUE(onThread.get_future().get());
    net->stop();
}

// A blocking call made on the network thread would wait for a coroutine that only this same thread
// can run. The expected result is therefore the fallback -1, not 2.
TEST(NetworkThread, CallOnTheNetworkThreadIsRefusedRatherThanDeadlocking) {
    auto net = networkThread::start();
    std::promise<int> inner;
    net->post([&] { inner.set_value(net->call<int>([] { return answer(1); }, -1)); });
    EXPECT_EQ(inner.get_future().get(), -1);
    net->stop();
}

TEST(NetworkThread, StopReleasesAWaitingCallerAndRefusesLaterCalls) {
    auto net = networkThread::start();
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    auto caller = std::async(std::launch::async,
                             [&] { return net->call<int>([started] { return waitForever(started); }, -7); });
    // Stopping only after the coroutine has signalled makes this a test of a call in progress, not
    // of one that had yet to start.
    ready.wait();
    net->stop();
    ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(caller.get(), -7);
    // A different fallback from the first call's -7 shows that this result belongs to the late
    // call; had the coroutine run, it would be 2.
    EXPECT_EQ(net->call<int>([] { return answer(1); }, -9), -9);
    EXPECT_FALSE(net->post([] {}));
}

// Generates a new key each time, so two calls give two different peers. A test that needs the same
// peer twice must keep the returned value.
peerId somePeer() {
    return privateKey::generateEd25519().value().peerId();
}

TEST(HandlerThreads, RefusesBeyondTheLimitAndCloseWaitsForRunningOnes) {
    auto pool = std::make_shared<handlerThreads>(2);
    const auto peer = somePeer();
    std::promise<void> release;
    // A shared future can be copied into several handlers, so a single set_value releases them
    // all.
    auto gate = release.get_future().share();
    std::atomic<int> done{0};
    ASSERT_TRUE(pool->tryStart(peer, [gate, &done] {
        gate.wait();
        ++done;
    }));
    ASSERT_TRUE(pool->tryStart(somePeer(), [gate, &done] {
        gate.wait();
        ++done;
    }));
    EXPECT_FALSE(pool->tryStart(somePeer(), [&done] { ++done; }));
    EXPECT_EQ(pool->running(), 2u);
    // The short timeout expires with both handlers still parked, so close reports false. It can be
    // called again, and the second call below returns true once they have finished.
    EXPECT_FALSE(pool->close(1ms)) << "both handlers still wait";
    EXPECT_FALSE(pool->tryStart(peer, [&done] { ++done; })) << "closed";
    release.set_value();
    EXPECT_TRUE(pool->close(10s));
    // Both accepted handlers count once; a refused one that ran anyway would make this 3 or more.
    EXPECT_EQ(done.load(), 2);
}

// Five slots in total, two per peer: greedy takes 2, other takes 2 and a third peer takes the last
// one.
TEST(HandlerThreads, OnePeerGetsItsShareAndOthersTheRest) {
    auto pool = std::make_shared<handlerThreads>(5, 2);
    const auto greedy = somePeer();
    const auto other = somePeer();
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto wait = [gate] { gate.wait(); };
    ASSERT_TRUE(pool->tryStart(greedy, wait));
    ASSERT_TRUE(pool->tryStart(greedy, wait));
    EXPECT_FALSE(pool->tryStart(greedy, wait)) << "over its share";
    EXPECT_EQ(pool->runningFor(greedy), 2u);
    ASSERT_TRUE(pool->tryStart(other, wait)) << "another peer is still served";
    ASSERT_TRUE(pool->tryStart(other, wait));
    EXPECT_FALSE(pool->tryStart(other, wait));
    ASSERT_TRUE(pool->tryStart(somePeer(), wait));
    // A fresh peer has used none of its own share, so only the total of five can refuse it.
    EXPECT_FALSE(pool->tryStart(somePeer(), wait)) << "the total limit still holds";
    release.set_value();
    EXPECT_TRUE(pool->close(10s));
    EXPECT_EQ(pool->runningFor(greedy), 0u);
}

// The limits are ten in total, two per peer and three per source.
TEST(HandlerThreads, ASourceGetsItsShareWhateverIdentitiesItShows) {
    auto pool = std::make_shared<handlerThreads>(10, 2, 3);
    const auto host = hostOf(boost::asio::ip::make_address("192.0.2.7"));
    const auto sameHostV6 = hostOf(boost::asio::ip::make_address("2001:db8:0:1::1"));
    // Shares the first 64 bits, 2001:db8:0:1, with the address above and differs only in the rest.
    const auto neighbourV6 = hostOf(boost::asio::ip::make_address("2001:db8:0:1:ffff::2"));
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto wait = [gate] { gate.wait(); };
    // Fresh identities from one address: three threads in all, not two per identity.
    ASSERT_TRUE(pool->tryStart(somePeer(), host, wait));
    ASSERT_TRUE(pool->tryStart(somePeer(), host, wait));
    ASSERT_TRUE(pool->tryStart(somePeer(), host, wait));
    EXPECT_FALSE(pool->tryStart(somePeer(), host, wait)) << "over the source's share";
    EXPECT_EQ(pool->runningFrom(host), 3u);
    // One IPv6 /64 is one source.
    ASSERT_TRUE(pool->tryStart(somePeer(), sameHostV6, wait));
    ASSERT_TRUE(pool->tryStart(somePeer(), neighbourV6, wait));
    ASSERT_TRUE(pool->tryStart(somePeer(), sameHostV6, wait));
    EXPECT_FALSE(pool->tryStart(somePeer(), neighbourV6, wait));
    // A peer without a source (relayed) is held to its own share only.
    const auto relayed = somePeer();
    // Six handlers are running by now, three from each source; these two bring the total to eight.
    ASSERT_TRUE(pool->tryStart(relayed, std::nullopt, wait));
    ASSERT_TRUE(pool->tryStart(relayed, std::nullopt, wait));
    EXPECT_FALSE(pool->tryStart(relayed, std::nullopt, wait)) << "over the peer's share";
    // The peer's share also holds within a source.
    const auto other = hostOf(boost::asio::ip::make_address("198.51.100.1"));
    const auto one = somePeer();
    ASSERT_TRUE(pool->tryStart(one, other, wait));
    EXPECT_EQ(pool->running(), 9u);
    EXPECT_TRUE(pool->tryStart(one, other, wait));
    // The count is 3 + 3 + 2 + 2 = 10. This source holds only two of its three and the peer is
    // new, so the refusal comes from the total.
    EXPECT_FALSE(pool->tryStart(somePeer(), other, wait)) << "the total limit still holds";
    release.set_value();
    EXPECT_TRUE(pool->close(10s));
    EXPECT_EQ(pool->runningFrom(host), 0u);
}

TEST(HandlerThreads, AFinishedHandlerGivesItsPeerTheSlotBack) {
    auto pool = std::make_shared<handlerThreads>(4, 1);
    const auto peer = somePeer();
    std::promise<void> ran;
    ASSERT_TRUE(pool->tryStart(peer, [&ran] { ran.set_value(); }));
    // The promise is fulfilled inside the handler, so at this point its thread may still be
    // counted as running.
    ran.get_future().wait();
    // The slot comes back once the thread has released what it held; wait for that.
    for (int i = 0; i < 10000 && pool->runningFor(peer) != 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pool->runningFor(peer), 0u);
    std::promise<void> again;
    EXPECT_TRUE(pool->tryStart(peer, [&again] { again.set_value(); }));
    again.get_future().wait();
    EXPECT_TRUE(pool->close(10s));
}

// An exception that leaves a std::thread's function calls std::terminate, so the pool has to catch
// it first. The zero count afterwards shows that the slot is returned on this path too.
TEST(HandlerThreads, AThrowingHandlerDoesNotEndTheProcess) {
    auto pool = std::make_shared<handlerThreads>(1);
    ASSERT_TRUE(pool->tryStart(somePeer(), [] { throw std::runtime_error("handler failed"); }));
    EXPECT_TRUE(pool->close(10s));
    EXPECT_EQ(pool->running(), 0u);
}

}  // namespace
}  // namespace p2p
