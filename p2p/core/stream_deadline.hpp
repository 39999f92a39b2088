#pragma once
// A time limit on a protocol exchange over one or more streams: when it passes before
// cancel(), every watched stream is closed, which fails whatever read or write is pending on
// them, so a silent or slow peer holds no stream for long. The one watchdog of the stack:
// connection upgrades, protocol negotiation, identify, hole punching and relay requests all
// use it.
//
// Network thread only. Destroying the deadline cancels it; a timer that fires while the
// exchange is completing does nothing once cancel() has run.

#include "p2p/core/byte_stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <vector>

namespace p2p {

class streamDeadline {
public:
    streamDeadline(executor ex, std::chrono::steady_clock::duration limit);
    // Watching `stream` from the start.
    streamDeadline(std::shared_ptr<byteStream> stream, std::chrono::steady_clock::duration limit);
    ~streamDeadline();
    streamDeadline(const streamDeadline&) = delete;
    streamDeadline& operator=(const streamDeadline&) = delete;

    // Resets `stream` too when the time is up (at once if it is up already).
    void watch(std::shared_ptr<byteStream> stream);
    void cancel();
    // Whether the limit passed before cancel(); callers report asio::error::timed_out then.
    bool expired() const;
    // `ec`, or timed_out when the failure came from the deadline.
    error_code finish(error_code ec) const;

private:
    struct state {
        std::vector<std::shared_ptr<byteStream>> streams;
        bool fired = false;
        bool cancelled = false;
    };
    std::shared_ptr<state> state_;
    std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace p2p
