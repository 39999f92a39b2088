#include "src/peer/relay_keeper.hpp"

#include "p2p/host/errors.hpp"
#include "p2p/protocol/relay/client.hpp"
#include "p2p/protocol/relay/errors.hpp"
#include "src/util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace moravine {

namespace {

using clock = std::chrono::steady_clock;

// A coroutine on the network thread ends within attemptTimeout by the stack's own timers;
// past this margin on top, the network thread is taken to be stuck or gone.
constexpr clock::duration attemptMargin = std::chrono::seconds(5);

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
attemptOutcome failed(const p2p::basicHost& core, const p2p::error_code& ec, std::string_view step) {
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
p2p::awaitable<attemptOutcome> ensureReservation(std::shared_ptr<p2p::basicHost> core,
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
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    // The host reported that our last direct connection to the relay closed.
    bool relayLost = false;
    // The attempt the keeper waits for, and its outcome once it came.
    uint64_t awaited = 0;
    std::optional<attemptOutcome> outcome;
    // Network thread only: our observer's registration with the swarm.
    uint64_t observer = 0;

    // Both run on the network thread: they only set a flag and wake the keeper.
    void deliver(uint64_t attempt, attemptOutcome out) {
        {
            std::lock_guard lock(mutex);
            if (attempt != awaited) return;
            outcome = std::move(out);
        }
        changed.notify_all();
    }
    void lose() {
        {
            std::lock_guard lock(mutex);
            relayLost = true;
        }
        changed.notify_all();
    }
};

namespace {

// Runs one attempt on the network thread and waits for its outcome. Empty when the keeper is
// stopping or the host has closed.
std::optional<attemptOutcome> attempt(p2p::host& h, const std::shared_ptr<relayKeeperState>& state,
                                      const addrInfo& relay, bool renew, const relayKeeperOptions& options) {
    uint64_t number = 0;
    {
        std::lock_guard lock(state->mutex);
        number = ++state->awaited;
        state->outcome.reset();
    }
    auto core = h.core();
    auto client = h.relayClient();
    auto timeout = options.attemptTimeout;
    bool posted = h.thread()->post([core, client, relay, renew, timeout, state, number] {
        boost::asio::co_spawn(
            core->getExecutor(), ensureReservation(core, client, relay, renew, timeout),
            [state, number](std::exception_ptr e, attemptOutcome out) {
                if (e) out = attemptOutcome{error("relay reservation attempt ended"), {}, false};
                state->deliver(number, std::move(out));
            });
    });
    if (!posted) return std::nullopt;

    std::unique_lock lock(state->mutex);
    bool done = state->changed.wait_for(lock, options.attemptTimeout + attemptMargin,
                                        [&] { return state->stopping || state->outcome.has_value(); });
    if (state->stopping) return std::nullopt;
    // A late outcome is dropped: `awaited` moves on with the next attempt.
    if (!done) return failed(boost::asio::error::timed_out, "connect relay");
    attemptOutcome out = std::move(*state->outcome);
    if (out.closed) return std::nullopt;
    return out;
}

}  // namespace

clock::duration renewalDelay(std::chrono::system_clock::duration left, const relayKeeperOptions& options) {
    // left / 4 * 3 rather than left * 3 / 4: no overflow whatever expiry a relay announces.
    auto delay = std::chrono::duration_cast<clock::duration>(left) / 4 * 3;
    return std::max(std::min(delay, options.maxRenewDelay), options.minRenewDelay);
}

std::unique_ptr<relayKeeper> relayKeeper::start(std::shared_ptr<p2p::host> host, addrInfo relay,
                                                relayKeeperOptions options) {
    std::unique_ptr<relayKeeper> keeper(
        new relayKeeper(std::move(host), std::move(relay), std::move(options)));

    // Registered before the first attempt runs (the network thread takes posts in order), so
    // a connection lost after connectRelay is either seen by that attempt or reported here.
    auto core = keeper->host_->core();
    auto state = keeper->state_;
    auto peer = keeper->relay_.id;
    keeper->host_->thread()->post([core, state, peer] {
        std::weak_ptr<p2p::swarm> weakNetwork = core->network();
        state->observer = core->network()->addObserver(
            [state, weakNetwork, peer](p2p::connectionEvent event, const p2p::connectionInfo& info,
                                       const p2p::connectionPtr&) {
                if (event != p2p::connectionEvent::closed || info.peer != peer) return;
                auto network = weakNetwork.lock();
                if (!network) return;
                // The relay keeps a reservation while any direct connection to it stays open.
                for (const auto& c : network->connectionsToPeer(peer))
                    if (!c.isRelayed()) return;
                state->lose();
            });
    });

    keeper->thread_ = std::thread([k = keeper.get()] { k->run(); });
    return keeper;
}

relayKeeper::relayKeeper(std::shared_ptr<p2p::host> host, addrInfo relay, relayKeeperOptions options)
    : host_(std::move(host)),
      relay_(std::move(relay)),
      options_(std::move(options)),
      state_(std::make_shared<relayKeeperState>()) {
    if (!options_.log) options_.log = logLine;
}

relayKeeper::~relayKeeper() {
    stop();
}

void relayKeeper::stop() {
    std::lock_guard serial(stopMutex_);
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    if (!thread_.joinable()) return;
    thread_.join();
    auto core = host_->core();
    auto state = state_;
    // Nothing to remove once the network thread has stopped: the swarm calls no one then.
    host_->thread()->post([core, state] { core->network()->removeObserver(state->observer); });
}

void relayKeeper::run() {
    std::minstd_rand random(std::random_device{}());
    auto retryDelay = options_.firstRetryDelay;
    bool failing = false;
    // The first attempt adopts what connectRelay reserved; later ones ask the relay anew.
    bool renew = false;
    auto nextAt = clock::now();
    while (true) {
        {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait_until(lock, nextAt, [&] { return state_->stopping || state_->relayLost; });
            if (state_->stopping) return;
            if (state_->relayLost) {
                state_->relayLost = false;
                // During a failure streak the next retry is already scheduled.
                if (!failing) {
                    nextAt = clock::now();
                    renew = false;
                }
            }
            if (clock::now() < nextAt) continue;
        }

        auto out = attempt(*host_, state_, relay_, renew, options_);
        if (!out) return;
        renew = true;
        if (!out->err) {
            failing = false;
            retryDelay = options_.firstRetryDelay;
            nextAt = clock::now() + renewalDelay(out->expire - std::chrono::system_clock::now(), options_);
            continue;
        }
        // Logged outside the lock: the network thread takes it to report a lost connection.
        if (!failing) options_.log("relay reservation renewal failed: " + out->err.text());
        failing = true;
        nextAt = clock::now() + jittered(retryDelay, random);
        retryDelay = std::min(retryDelay * 2, options_.maxRetryDelay);
    }
}

}  // namespace moravine
