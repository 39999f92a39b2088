#pragma once
// Keeps one relay reservation alive for a long-running peer. A relay grants a slot for a
// limited time (an hour on ours) and forgets it as soon as our last direct connection to it
// closes; after either, peers can no longer reach us through that relay. The keeper:
//
//   1. adopts the reservation connectRelay made (or reserves at once when there is none);
//   2. renews it once 3/4 of the time it had left when granted has passed, within
//      [minRenewDelay, maxRenewDelay] (at 45 min of our relay's hour);
//   3. when the host reports that its last direct connection to the relay closed,
//      reconnects and reserves again at once;
//   4. after a failed attempt retries after firstRetryDelay, doubling up to maxRetryDelay
//      (each delay shortened by up to a fifth at random, so the peers of a restarted relay
//      do not all come back in the same instant), until one succeeds.
//
// Logging: the first failure of a streak is logged ("relay reservation renewal failed:
// connect relay: ..." or "...: reserve relay: ..."); later failures of the same streak and
// every success log nothing.
//
// Threads: the keeper is a coroutine on the host's network thread, waiting on a timer for
// the next renewal or retry; a lost connection or stop() cancels the wait. Connects and
// reservations run inside it as coroutines and never block the network thread; options.log
// is called there too. start() and stop() may be called from any thread but the network
// thread's own.
//
// Lifetime: stop() (also run by the destructor) returns promptly even while an attempt is in
// flight: it only marks the keeper stopped on the network thread and waits for that mark, so
// the attempt ends by its own timeout with its outcome unread and nothing logged. Stop the
// keeper before closing the host. If the host closes first, the keeper logs nothing for it
// and ends with the network thread; stop() stays prompt.

#include "p2p/blocking/host.hpp"
#include "src/peer/routes.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace moravine {

struct relayKeeperOptions {
    using duration = std::chrono::steady_clock::duration;

    // Bounds on the wait before a renewal. The expiry is the relay's wall-clock time, so a
    // clock far behind or ahead of ours could otherwise make us renew in a tight loop or
    // wait past the real end (45 min is 3/4 of the hour our relay grants).
    duration minRenewDelay = std::chrono::seconds(10);
    duration maxRenewDelay = std::chrono::minutes(45);
    // Waits between failed attempts: doubled after each failure, up to the cap.
    duration firstRetryDelay = std::chrono::seconds(1);
    duration maxRetryDelay = std::chrono::minutes(1);
    // One attempt: connecting to the relay and its answer to the reservation.
    duration attemptTimeout = std::chrono::seconds(30);
    // Where failures are reported; logLine unless a test listens.
    std::function<void(std::string_view)> log;
};

// The keeper's state on the host's network thread (defined in relay_keeper.cpp).
struct relayKeeperState;

// How long to wait before renewing a reservation with `left` of its lifetime remaining.
std::chrono::steady_clock::duration renewalDelay(std::chrono::system_clock::duration left,
                                                 const relayKeeperOptions& options);

class relayKeeper {
public:
    // Starts keeping a reservation on `relay` (as connectRelay returned it) for `host`,
    // which must have the relay client (without one the keeper ends at once, as when the
    // host has closed). Never fails: problems show up as logged failures.
    static std::unique_ptr<relayKeeper> start(std::shared_ptr<p2p::host> host, addrInfo relay,
                                              relayKeeperOptions options = {});

    ~relayKeeper();
    relayKeeper(const relayKeeper&) = delete;
    relayKeeper& operator=(const relayKeeper&) = delete;

    // Ends the keeping; idempotent. The reservation stays until it expires or the
    // connection closes. Must not be called from options.log.
    void stop();

private:
    relayKeeper(std::shared_ptr<p2p::host> host, std::shared_ptr<relayKeeperState> state);

    std::shared_ptr<p2p::host> host_;
    std::shared_ptr<relayKeeperState> state_;
    // Serialises stop() callers; set once the network thread has seen the stop.
    std::mutex stopMutex_;
    bool stopped_ = false;
};

}  // namespace moravine
