#pragma once
// The threads that run blocking stream handlers: one thread per handler, at most `limit`
// at once. Beyond the limit a new handler is refused (the host then resets its stream):
// a remote opening streams cannot make us spawn threads without bound.
//
// Thread-safe. Threads are detached and hold this object, so close() can give up waiting
// on a handler stuck in application code without leaving it a dangling pool.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace p2p {

class handlerThreads : public std::enable_shared_from_this<handlerThreads> {
public:
    explicit handlerThreads(size_t limit) : limit_(limit) {}

    // Runs `fn` on a new thread; false when at the limit, closed, or no thread could be made.
    // Exceptions that escape `fn` are swallowed: one handler must not end the process.
    bool tryStart(std::function<void()> fn);

    // Refuses new handlers, then waits until every running one has returned or `limit`
    // has passed. Returns whether all have returned.
    bool close(std::chrono::steady_clock::duration limit);

    size_t running() const;

private:
    void finished();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    size_t limit_;
    size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace p2p
