#pragma once
// Wakes coroutines waiting for a state change on the session's thread. A timer that never
// expires serves as the wait queue: notify() cancels every pending wait. Waiters re-check
// their condition after waking, so a notify with no waiter is simply lost, and that is fine
// because the state it announced is checked before the next wait.

#include "p2p/core/asio.hpp"

#include <boost/asio/steady_timer.hpp>

namespace p2p::yamux {

class notifier {
public:
    explicit notifier(const executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

    auto wait() { return timer_.async_wait(useAwaitable); }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace p2p::yamux
