/*
 * Runs each admitted handler on its own detached thread and counts the running ones in total, per
 * peer and per source host. tryStart reserves a place in those counts under the mutex before it
 * makes the thread, and finished gives the place back, whether the handler returned, threw or
 * never got a thread. close stops admission and waits for the total to reach zero.
 */
#include "p2p/blocking/handler_threads.hpp"

#include <system_error>
#include <thread>

namespace p2p {

bool handlerThreads::tryStart(const peerId& peer, std::optional<addressPrefix> source,
                              std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || running_ >= limit_) return false;
        // The lookup creates a zero entry for a new peer, so each refusal below erases it again;
        // otherwise a peer refused because its source is full would stay in the map with nothing
        // running.
        auto& mine = byPeer_[peer];
        if (mine >= perPeerLimit_) {
            if (mine == 0) byPeer_.erase(peer);
            return false;
        }
        if (source) {
            auto& fromSource = bySource_[*source];
            if (fromSource >= perSourceLimit_) {
                if (fromSource == 0) bySource_.erase(*source);
                if (mine == 0) byPeer_.erase(peer);
                return false;
            }
            ++fromSource;
        }
        ++mine;
        ++running_;
    }
    try {
        std::thread([self = shared_from_this(), peer, source, fn = std::move(fn)]() mutable {
            {
                // Whatever the handler holds (its stream) is released before it counts as done.
                auto local = std::move(fn);
                try {
                    local();
                } catch (...) {
                }
            }
            self->finished(peer, source);
        }).detach();
    } catch (const std::system_error&) {
        // No thread exists to give the place back, so it is done here.
        finished(peer, source);
        return false;
    }
    return true;
}

void handlerThreads::finished(const peerId& peer, const std::optional<addressPrefix>& source) {
    std::lock_guard lock(mutex_);
    auto it = byPeer_.find(peer);
    if (it != byPeer_.end() && --it->second == 0) byPeer_.erase(it);
    if (source) {
        auto from = bySource_.find(*source);
        if (from != bySource_.end() && --from->second == 0) bySource_.erase(from);
    }
    --running_;
    if (running_ == 0) idle_.notify_all();
}

bool handlerThreads::close(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // Returns the predicate's value: false means a handler was still running when the time ran
    // out.
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

size_t handlerThreads::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

size_t handlerThreads::runningFor(const peerId& peer) const {
    std::lock_guard lock(mutex_);
    auto it = byPeer_.find(peer);
    return it == byPeer_.end() ? 0 : it->second;
}

size_t handlerThreads::runningFrom(const addressPrefix& source) const {
    std::lock_guard lock(mutex_);
    auto it = bySource_.find(source);
    return it == bySource_.end() ? 0 : it->second;
}

}  // namespace p2p
