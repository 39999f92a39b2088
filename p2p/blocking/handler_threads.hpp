#pragma once
// The threads that run blocking stream handlers: one thread per handler, at most `limit`
// at once, at most `perPeerLimit` for any one remote peer and at most `perSourceLimit` for
// any one source host (an IPv4 address, an IPv6 /64). Beyond any limit a new handler is
// refused (the host then resets its stream): a remote opening streams cannot make us spawn
// threads without bound, nor take every thread so that other peers are turned away. Peer
// identities cost nothing to make, so the share per peer alone would not hold one host back:
// the share per source does.
//
// Thread-safe. Threads are detached and hold this object, so close() can give up waiting
// on a handler stuck in application code without leaving it a dangling pool.

#include "p2p/core/address_prefix.hpp"
#include "p2p/crypto/peer_id.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace p2p {

class handlerThreads : public std::enable_shared_from_this<handlerThreads> {
public:
    handlerThreads(size_t limit, size_t perPeerLimit, size_t perSourceLimit)
        : limit_(limit), perPeerLimit_(perPeerLimit), perSourceLimit_(perSourceLimit) {}
    handlerThreads(size_t limit, size_t perPeerLimit) : handlerThreads(limit, perPeerLimit, limit) {}
    explicit handlerThreads(size_t limit) : handlerThreads(limit, limit) {}

    // Runs `fn` on a new thread on behalf of `peer`, reached from `source` (none for a
    // relayed connection, whose source the relay hides); false when at a limit, closed, or
    // no thread could be made. Exceptions that escape `fn` are swallowed: one handler must
    // not end the process.
    bool tryStart(const peerId& peer, std::optional<addressPrefix> source, std::function<void()> fn);
    bool tryStart(const peerId& peer, std::function<void()> fn) {
        return tryStart(peer, std::nullopt, std::move(fn));
    }

    // Refuses new handlers, then waits until every running one has returned or `limit`
    // has passed. Returns whether all have returned.
    bool close(std::chrono::steady_clock::duration limit);

    size_t running() const;
    size_t runningFor(const peerId& peer) const;
    size_t runningFrom(const addressPrefix& source) const;

private:
    void finished(const peerId& peer, const std::optional<addressPrefix>& source);

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    size_t limit_;
    size_t perPeerLimit_;
    size_t perSourceLimit_;
    size_t running_ = 0;
    std::unordered_map<peerId, size_t> byPeer_;
    std::map<addressPrefix, size_t> bySource_;
    bool closed_ = false;
};

}  // namespace p2p
