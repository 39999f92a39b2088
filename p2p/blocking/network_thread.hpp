#pragma once
// The one thread that runs the stack: an io_context and the thread that runs it, plus the
// bridge (bridge.hpp) that lets blocking code on other threads run a coroutine there and
// wait for it.
//
// Contract:
// - start() launches the thread; stop() refuses new calls, completes every waiting call
//   with its "aborted" value, stops the io_context and joins the thread. Coroutines still
//   suspended then are destroyed with the io_context, when the last owner lets go.
// - call() must not run on the network thread itself: it would wait for work that only
//   that thread could do. It returns the aborted value there instead.
// - Shared ownership: blocking handles (streams, handler threads) keep the object alive, so
//   a handle used after the host closed gets an error rather than a dangling context.

#include "p2p/blocking/bridge.hpp"
#include "p2p/core/asio.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace p2p {

class networkThread : public std::enable_shared_from_this<networkThread> {
public:
    static std::shared_ptr<networkThread> start();
    ~networkThread();

    networkThread(const networkThread&) = delete;
    networkThread& operator=(const networkThread&) = delete;

    executor getExecutor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }
    bool isCurrent() const { return std::this_thread::get_id() == threadId_; }
    bool stopped() const;

    // Runs `op` on the network thread and blocks until it finishes. Returns `aborted`
    // without running it when called on the network thread or after stop(), and when stop()
    // comes while it waits.
    template <class T>
    T call(std::function<awaitable<T>()> op, T aborted);

    // Runs `fn` on the network thread without waiting; false (and nothing runs) after stop().
    bool post(std::function<void()> fn);

    // Idempotent; must not be called on the network thread.
    void stop();

private:
    networkThread();

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    blockingBridge bridge_;
    std::thread thread_;
    std::thread::id threadId_;

    mutable std::mutex mutex_;
    bool stopped_ = false;
};

template <class T>
T networkThread::call(std::function<awaitable<T>()> op, T aborted) {
    if (isCurrent()) return aborted;
    return bridge_.call<T>(std::move(op), std::move(aborted));
}

}  // namespace p2p
