#pragma once
// A steady_timer used as an event: waiters wait on a timer that never expires, and notify()
// is cancel(), which completes every pending wait (through the executor, never inline). A
// notification with nobody waiting is lost, so waiters test their condition in a loop.

#include "p2p/core/asio.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace p2p::quic {

// A timer for waitForWake: it never expires on its own.
inline asio::steady_timer makeWake(const executor& ex) {
    return asio::steady_timer(ex, asio::steady_timer::time_point::max());
}

// Waits for the next notification. Returns false when the waiting coroutine itself was
// cancelled (by its caller's cancellation slot). `wake` must outlive the wait: it belongs to
// an object the caller keeps alive.
inline awaitable<bool> waitForWake(asio::steady_timer& wake) {
    co_await wake.async_wait(useAwaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace p2p::quic
