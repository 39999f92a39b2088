/*
 * Closes a group of watched streams when a timer runs out before cancel(). The object and the
 * timer's handler share one state block, so the handler can still run after the object is gone. Of
 * the two flags at most one is ever set, and whichever comes first settles the outcome.
 */
#include "p2p/core/stream_deadline.hpp"

namespace p2p {

streamDeadline::streamDeadline(executor ex, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<state>()), timer_(std::make_shared<asio::steady_timer>(ex, limit)) {
    timer_->async_wait([s = state_](error_code ec) {
        // A wait that had already completed when cancel() ran arrives without an error, so the
        // flag is tested too.
        if (ec || s->cancelled) return;
        s->fired = true;
        for (const auto& stream : s->streams) stream->close();
        s->streams.clear();
    });
}

streamDeadline::streamDeadline(std::shared_ptr<byteStream> stream, std::chrono::steady_clock::duration limit)
    : streamDeadline(stream->getExecutor(), limit) {
    watch(std::move(stream));
}

streamDeadline::~streamDeadline() {
    cancel();
}

void streamDeadline::watch(std::shared_ptr<byteStream> stream) {
    if (state_->cancelled) return;
    if (state_->fired) {
        stream->close();
        return;
    }
    state_->streams.push_back(std::move(stream));
}

void streamDeadline::cancel() {
    if (state_->cancelled || state_->fired) return;
    state_->cancelled = true;
    // The streams must not outlive their users through the pending timer.
    state_->streams.clear();
    timer_->cancel();
}

bool streamDeadline::expired() const {
    return state_->fired;
}

error_code streamDeadline::finish(error_code ec) const {
    // An exchange that succeeded stays a success, even if the limit passed meanwhile.
    return ec && state_->fired ? error_code(asio::error::timed_out) : ec;
}

}  // namespace p2p
