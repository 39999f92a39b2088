#pragma once
// The one way blocking code waits on work done on an event loop's thread: the caller posts
// the work to the loop's executor and sleeps until the work hands back its value, or until
// the bridge is closed (the loop is going away), which wakes every caller with its "aborted"
// value. The blocking host, its streams and the HTTP server's request threads all wait
// through it.
//
// Contract:
// - run() and call() block; never call them on the loop's own thread (the work could not run
//   while its caller waits). Owners check that before they call.
// - After close(), run() and call() return `aborted` at once without posting anything.
// - The work may complete after its caller was woken by close(); that value is dropped.
// - Thread-safe.

#include "p2p/core/asio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace p2p {

class blockingBridge {
public:
    explicit blockingBridge(executor ex) : executor_(std::move(ex)) {}
    blockingBridge(const blockingBridge&) = delete;
    blockingBridge& operator=(const blockingBridge&) = delete;

    const executor& getExecutor() const { return executor_; }

    // Posts `start(done)` to the executor and waits until the work calls `done(value)` (any
    // thread, once).
    template <class T, class Start>
    T run(Start start, T aborted);

    // Runs the coroutine `op` on the executor and waits for what it returns; an exception out
    // of it comes back as `aborted`.
    template <class T>
    T call(std::function<awaitable<T>()> op, T aborted);

    // Wakes every waiting caller with its aborted value and refuses new work. Idempotent.
    void close();
    bool closed() const;

private:
    // Registers the caller, lets `launch(done)` hand the work to the executor, then sleeps
    // until `done(value)` or close().
    template <class T, class Launch>
    T wait(Launch launch, T aborted);

    struct waiter {
        virtual ~waiter() = default;
        virtual void abort() = 0;
    };
    template <class T>
    struct slot : waiter {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool aborted = false;
        void complete(T v) {
            std::lock_guard lock(mutex);
            if (!aborted && !value) value.emplace(std::move(v));
            ready.notify_all();
        }
        void abort() override {
            std::lock_guard lock(mutex);
            aborted = true;
            ready.notify_all();
        }
    };

    executor executor_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::unordered_set<std::shared_ptr<waiter>> waiting_;
};

template <class T, class Launch>
T blockingBridge::wait(Launch launch, T aborted) {
    auto s = std::make_shared<slot<T>>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return aborted;
        waiting_.insert(s);
        // Handed over under the lock, so that nothing reaches the executor after close().
        launch([s](T value) { s->complete(std::move(value)); });
    }
    T out = std::move(aborted);
    {
        std::unique_lock lock(s->mutex);
        s->ready.wait(lock, [&] { return s->aborted || s->value.has_value(); });
        if (s->value) out = std::move(*s->value);
    }
    std::lock_guard lock(mutex_);
    waiting_.erase(s);
    return out;
}

template <class T, class Start>
T blockingBridge::run(Start start, T aborted) {
    return wait<T>(
        [this, &start](auto done) {
            asio::post(executor_, [start = std::move(start), done]() mutable { start(std::move(done)); });
        },
        std::move(aborted));
}

template <class T>
T blockingBridge::call(std::function<awaitable<T>()> op, T aborted) {
    return wait<T>(
        [this, &op, &aborted](auto done) {
            asio::co_spawn(executor_, std::move(op),
                           [done, fallback = aborted](std::exception_ptr e, T value) {
                               done(e ? fallback : std::move(value));
                           });
        },
        aborted);
}

inline void blockingBridge::close() {
    std::unordered_set<std::shared_ptr<waiter>> waiting;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        waiting = waiting_;
    }
    for (auto& w : waiting) w->abort();
}

inline bool blockingBridge::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace p2p
