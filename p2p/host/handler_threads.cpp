/*
 * Counts running handlers under one mutex: a slot is taken before the thread starts and given back
 * once the handler's captures are destroyed, and close() waits for the count to reach zero.
 */
#include "p2p/host/handler_threads.hpp"

#include <system_error>
#include <thread>

namespace p2p {

bool handlerThreads::tryStart(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || running_ >= limit_) return false;
        // Taken under the same lock as the check, so two callers cannot both get the last slot.
        ++running_;
    }
    try {
        std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable {
            {
                // Whatever the handler holds (its stream) is released before it counts as done.
                auto local = std::move(fn);
                try {
                    local();
                } catch (...) {
                }
            }
            self->finished();
        }).detach();
    } catch (const std::system_error&) {
        finished();
        return false;
    }
    return true;
}

void handlerThreads::finished() {
    std::lock_guard lock(mutex_);
    --running_;
    if (running_ == 0) idle_.notify_all();
}

bool handlerThreads::close(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // With nothing running the predicate holds at once and there is no wait.
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

size_t handlerThreads::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace p2p
