#pragma once
// Cancellation contexts: a tree of "this work should stop" signals with optional deadlines,
// shaped like Go's context package. A child ends when its parent ends, when it is cancelled,
// or when its deadline passes, whichever comes first; the first reason sticks.
//
// Contract: every member is thread-safe. Contexts are shared (std::shared_ptr); a child keeps
// its parent alive. Callbacks run on the thread that ends the context (a canceller, or the
// process-wide deadline thread), so they must be short and must not block: close a socket,
// post to an io_context, notify a condition variable.

#include "src/sync/errors.hpp"
#include "src/util/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace moravine {

class context;
using contextPtr = std::shared_ptr<context>;

class context {
public:
    using clock = std::chrono::steady_clock;

    // The root: never ends, has no deadline; cancel() on it does nothing.
    static contextPtr background();
    // A child that ends when cancel() is called on it or when the parent ends.
    static contextPtr withCancel(const contextPtr& parent);
    // A child that also ends, with "context deadline exceeded", at the given time (or at the
    // parent's deadline if that is earlier).
    static contextPtr withDeadline(const contextPtr& parent, clock::time_point deadline);
    static contextPtr withTimeout(const contextPtr& parent, clock::duration timeout);

    // The errors a context ends with.
    static const error& canceledError();          // "context canceled"
    static const error& deadlineExceededError();  // "context deadline exceeded"

    ~context();
    context(const context&) = delete;
    context& operator=(const context&) = delete;

    // Ends this context and its descendants with "context canceled". Idempotent.
    void cancel();
    bool isDone() const;
    // Why the context ended; an empty error while it runs.
    error err() const;
    std::optional<clock::time_point> deadline() const { return deadline_; }

    // Blocks until the context ends or the time passes; true when it has ended. For polling
    // loops that must also react to cancellation.
    bool waitFor(clock::duration limit) const;
    // Blocks until the context ends.
    void wait() const;

    // A callback that runs once when the context ends (at once, on this thread, if it has
    // already ended). Destroying the registration unregisters it; if the callback is running
    // on another thread at that moment, the destructor waits for it to return.
    class registration {
    public:
        registration() = default;
        registration(registration&&) noexcept = default;
        registration& operator=(registration&&) noexcept = default;
        // Unregisters now (same guarantee as the destructor).
        void reset() { callback_.reset(); }

    private:
        friend class context;
        explicit registration(std::unique_ptr<std::stop_callback<std::function<void()>>> cb)
            : callback_(std::move(cb)) {}
        std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
    };
    [[nodiscard]] registration onDone(std::function<void()> callback) const;

private:
    struct token {};

public:
    // Use the factories; public only for std::make_shared.
    context(token, contextPtr parent, std::optional<clock::time_point> deadline, bool cancellable);

private:
    friend class deadlineThread;
    // Ends the context with the given reason unless it has ended already.
    void finish(const error& why);
    // Ends the context if its deadline has passed (the deadline thread may not have run yet).
    void checkDeadline() const;

    const contextPtr parent_;
    const std::optional<clock::time_point> deadline_;
    const bool cancellable_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    error err_;                  // guarded by mu_
    bool done_ = false;          // guarded by mu_
    std::uint64_t timerId_ = 0;  // entry in the deadline thread, 0 when none; guarded by mu_
    std::stop_source stop_;
    // Last member: destroyed first, so the parent can no longer call into a half-destroyed child.
    std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink_;
};

}  // namespace moravine
