#include "src/peer/relay_keeper.hpp"

#include "p2p/core/spawn.hpp"
#include "p2p/host/errors.hpp"
#include "p2p/protocol/relay/client.hpp"
#include "p2p/protocol/relay/errors.hpp"
#include "src/util/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace moravine {

namespace {

using clock = std::chrono::steady_clock;

// What one attempt ended with: the expiry the relay granted, or why there is none.
struct attemptOutcome {
    error err;
    std::chrono::system_clock::time_point expire;
    // The host (or its relay client) has closed: nothing is left to keep.
    bool closed = false;
};

attemptOutcome failed(const p2p::error_code& ec, std::string_view step) {
    attemptOutcome out;
    out.err = error::fromCode(ec).wrap(step);
    out.closed = ec == p2p::make_error_code(p2p::hostErrc::closed) ||
                 ec == p2p::relay::make_error_code(p2p::relay::errc::closed);
    return out;
}

// Network thread. A dial cut short by the host closing may fail with any error: the host's
// state, not the error, says whether this was a shutdown.
attemptOutcome failed(const p2p::asyncHost& core, const p2p::error_code& ec, std::string_view step) {
    attemptOutcome out = failed(ec, step);
    out.closed = out.closed || core.isClosed();
    return out;
}

attemptOutcome granted(std::chrono::system_clock::time_point expire) {
    attemptOutcome out;
    out.expire = expire;
    return out;
}

// Network thread. Without `renew`, a live reservation is taken as it stands: the one
// connectRelay made, or one that survived a closed connection because another direct
// connection to the relay remains. The error texts are connectRelay's.
p2p::awaitable<attemptOutcome> ensureReservation(std::shared_ptr<p2p::asyncHost> core,
                                                 std::shared_ptr<p2p::relay::relayClient> client,
                                                 addrInfo relay, bool renew, clock::duration timeout) {
    if (!client || core->isClosed()) co_return failed(p2p::hostErrc::closed, "connect relay");
    if (!renew) {
        auto live = client->reservationWith(relay.id);
        if (live) co_return granted(live->expire);
    }
    const auto deadline = clock::now() + timeout;
    auto [cec, conn] = co_await core->asyncConnect(relay.id, relay.addresses, timeout);
    if (cec) co_return failed(*core, cec, "connect relay");
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) co_return failed(boost::asio::error::timed_out, "reserve relay");
    auto [rec, reservation] = co_await client->asyncReserve(relay.id, relay.addresses, left);
    if (rec) co_return failed(*core, rec, "reserve relay");
    co_return granted(reservation.expire);
}

// The retry delay shortened by up to a fifth, so that peers which lost the same relay at
// the same moment spread their returns.
clock::duration jittered(clock::duration delay, std::minstd_rand& random) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    std::uniform_int_distribution<int64_t> cut(0, std::max<int64_t>(ms / 5, 0));
    return delay - std::chrono::milliseconds(cut(random));
}

}  // namespace

struct relayKeeperState {
    relayKeeperState(p2p::executor ex, addrInfo r, relayKeeperOptions o)
        : timer(std::move(ex)), relay(std::move(r)), options(std::move(o)) {}

    // Network thread only, from here on.
    // The wait for the next attempt; cancelled to wake the keeper early.
    boost::asio::steady_timer timer;
    addrInfo relay;
    relayKeeperOptions options;
    bool stopping = false;
    // The host reported that our last direct connection to the relay closed.
    bool relayLost = false;
    // Our observer's registration with the swarm.
    uint64_t observer = 0;

    void wake() { timer.cancel(); }
};

namespace {

// One attempt, with an exception (a bug) turned into a failure like any other.
p2p::awaitable<attemptOutcome> attempt(std::shared_ptr<p2p::asyncHost> core,
                                       std::shared_ptr<p2p::relay::relayClient> client, addrInfo relay,
                                       bool renew, clock::duration timeout) {
    try {
        co_return co_await ensureReservation(std::move(core), std::move(client), std::move(relay), renew,
                                             timeout);
    } catch (...) {
    }
    co_return attemptOutcome{error("relay reservation attempt ended"), {}, false};
}

p2p::awaitable<void> keep(std::shared_ptr<relayKeeperState> state, std::shared_ptr<p2p::asyncHost> core,
                          std::shared_ptr<p2p::relay::relayClient> client) {
    // Registered before the first attempt runs, so a connection lost after connectRelay is
    // either seen by that attempt or reported here.
    std::weak_ptr<p2p::asyncHost> weakHost = core;
    std::weak_ptr<relayKeeperState> weakState = state;
    const auto peer = state->relay.id;
    state->observer = core->addConnectionObserver([weakState, weakHost, peer](p2p::connectionEvent event,
                                                                              const p2p::connectionInfo& info,
                                                                              const p2p::connectionPtr&) {
        if (event != p2p::connectionEvent::closed || info.peer != peer) return;
        auto host = weakHost.lock();
        auto s = weakState.lock();
        if (!host || !s) return;
        // The relay keeps a reservation while any direct connection to it stays open.
        for (const auto& c : host->connectionsToPeer(peer))
            if (!c.isRelayed()) return;
        s->relayLost = true;
        s->wake();
    });

    const auto& options = state->options;
    std::minstd_rand random(std::random_device{}());
    auto retryDelay = options.firstRetryDelay;
    bool failing = false;
    // The first attempt adopts what connectRelay reserved; later ones ask the relay anew.
    bool renew = false;
    auto nextAt = clock::now();
    while (true) {
        while (!state->stopping) {
            if (state->relayLost) {
                state->relayLost = false;
                // During a failure streak the next retry is already scheduled.
                if (!failing) {
                    nextAt = clock::now();
                    renew = false;
                }
            }
            if (clock::now() >= nextAt) break;
            state->timer.expires_at(nextAt);
            co_await state->timer.async_wait(p2p::useAwaitable);
        }
        if (state->stopping) co_return;

        auto out = co_await attempt(core, client, state->relay, renew, options.attemptTimeout);
        if (state->stopping || out.closed) co_return;
        renew = true;
        if (!out.err) {
            failing = false;
            retryDelay = options.firstRetryDelay;
            nextAt = clock::now() + renewalDelay(out.expire - std::chrono::system_clock::now(), options);
            continue;
        }
        if (!failing) options.log("relay reservation renewal failed: " + out.err.text());
        failing = true;
        nextAt = clock::now() + jittered(retryDelay, random);
        retryDelay = std::min(retryDelay * 2, options.maxRetryDelay);
    }
}

// Network thread: marks the keeper stopped, wakes it, and stops listening for lost
// connections.
void markStopped(relayKeeperState& state, p2p::asyncHost& core) {
    if (state.stopping) return;
    state.stopping = true;
    state.wake();
    core.removeConnectionObserver(state.observer);
}

}  // namespace

clock::duration renewalDelay(std::chrono::system_clock::duration left, const relayKeeperOptions& options) {
    // left / 4 * 3 rather than left * 3 / 4: no overflow whatever expiry a relay announces.
    auto delay = std::chrono::duration_cast<clock::duration>(left) / 4 * 3;
    return std::max(std::min(delay, options.maxRenewDelay), options.minRenewDelay);
}

std::unique_ptr<relayKeeper> relayKeeper::start(std::shared_ptr<p2p::host> host, addrInfo relay,
                                                relayKeeperOptions options) {
    if (!options.log) options.log = logLine;
    std::shared_ptr<p2p::asyncHost> core = host->core();
    auto state =
        std::make_shared<relayKeeperState>(core->getExecutor(), std::move(relay), std::move(options));
    auto client = host->relayClient();
    // Without a relay client there is nothing to keep: the keeper ends as after a closed host.
    if (client) p2p::spawnLogged(core->getExecutor(), keep(state, core, client), "relay keeper");
    return std::unique_ptr<relayKeeper>(new relayKeeper(std::move(host), std::move(state)));
}

relayKeeper::relayKeeper(std::shared_ptr<p2p::host> host, std::shared_ptr<relayKeeperState> state)
    : host_(std::move(host)), state_(std::move(state)) {}

relayKeeper::~relayKeeper() {
    stop();
}

void relayKeeper::stop() {
    std::lock_guard serial(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    std::shared_ptr<p2p::asyncHost> core = host_->core();
    auto state = state_;
    auto& net = *host_->thread();
    if (net.isCurrent()) {
        markStopped(*state, *core);
        return;
    }
    // Waits for the mark only, never for an attempt in flight. Once the network thread has
    // stopped nothing runs there any more and there is nothing to mark.
    net.call<bool>(
        [core, state]() -> p2p::awaitable<bool> {
            markStopped(*state, *core);
            co_return true;
        },
        false);
}

}  // namespace moravine
