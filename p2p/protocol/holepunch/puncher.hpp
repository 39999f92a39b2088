#pragma once
// How one transport takes part in a hole punch, and the attempt its punches belong to.
//
// In an attempt every usable address of the peer gets one punch, all at once (a TCP punch
// dials again when an answering router refuses it: tcp_puncher.hpp). The attempt ends at
// the first direct connection (from any punch, or one the swarm accepted) or at its
// deadline; ending it runs the punches' cancel actions, which close their sockets and stop
// their packet trains.
//
// Roles (DCUtR, "Simultaneous Connect"): the peer that dialled the relayed connection is the
// client of the direct one; the peer that received the relayed connection is the server.
//   TCP   both dial from their listening port at the same moment (simultaneous open); the
//         client then runs security and muxer negotiation as initiator, the server as
//         responder.
//   QUIC  the client dials; the server sends UDP packets of random bytes from its listening
//         socket towards the client, which opens its NAT for the client's handshake, and the
//         connection arrives at the server's listener.
//
// Network thread only.

#include "p2p/core/connection.hpp"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace p2p::holepunch {

enum class role { client, server };

class punchAttempt {
public:
    explicit punchAttempt(executor ex) : wake_(std::move(ex)) {}

    bool finished() const { return finished_; }
    // Registers an action that runs when the attempt ends (at once if it has ended).
    void onFinish(std::function<void()> action) {
        if (finished_) {
            action();
            return;
        }
        cancellers_.push_back(std::move(action));
    }
    // Ends the attempt: wakes the waiter and runs every cancel action. Idempotent.
    void finish() {
        if (finished_) return;
        finished_ = true;
        wake_.cancel();
        auto actions = std::move(cancellers_);
        cancellers_.clear();
        for (auto& action : actions) action();
    }
    // Wakes the waiter to look at the state again.
    void poke() { wake_.cancel(); }
    asio::steady_timer& timer() { return wake_; }

private:
    asio::steady_timer wake_;
    bool finished_ = false;
    std::vector<std::function<void()>> cancellers_;
};

class puncher {
public:
    virtual ~puncher() = default;
    // Whether this transport punches towards `address` (a plain transport address, no /p2p).
    virtual bool handles(const multiaddr& address) const = 0;
    // Our listening addresses for this transport, unexpanded; no listener, no punching.
    virtual bool ready() const = 0;
    // One punch towards `address`. A connection it returns is authenticated as `peer` and
    // not yet in the swarm. A server-side QUIC punch returns no connection: its success
    // arrives through the listener. Must stop soon after the attempt finishes.
    virtual awaitable<std::tuple<error_code, connectionPtr>> asyncPunch(
        multiaddr address, peerId peer, role r, std::shared_ptr<punchAttempt> attempt) = 0;
};

using puncherPtr = std::shared_ptr<puncher>;

}  // namespace p2p::holepunch
