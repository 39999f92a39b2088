/*
 * Drives both sides of the upgrade from a relayed to a direct connection and tells observers the
 * outcome. Control enters through two host callbacks set in start(): onConnection launches
 * asyncUpgrade for an inbound relayed connection, and the stream handler runs respond. Both sides
 * end in punch, which starts one punchOne for each usable target and waits on a shared
 * punchAttempt. The attempts_ table lets onConnection end that wait as soon as a direct connection
 * opens. Success is judged by asking the host whether a direct connection exists, not by what a
 * single punch returned.
 */
#include "p2p/protocol/holepunch/service.hpp"

#include "p2p/core/log.hpp"
#include "p2p/core/spawn.hpp"
#include "p2p/core/stream_deadline.hpp"

#include <algorithm>
#include <array>

namespace p2p::holepunch {

namespace {

std::string_view nameOf(role r) {
    return r == role::client ? "client" : "server";
}

std::string joined(const std::vector<multiaddr>& addresses) {
    std::string out;
    for (const auto& a : addresses) out += (out.empty() ? "" : " ") + a.toString();
    return out;
}

// Ends our side, then waits for the peer to end its own (it has nothing more to say) and
// lets the stream go; the guard bounds the wait.
awaitable<void> finishStream(muxedStreamPtr stream, std::shared_ptr<streamDeadline> guard) {
    // The bytes read are thrown away. The loop leaves only through an error code, so the end of
    // the stream has to arrive as one; if closing our write side fails, there is no reading at
    // all. The guard is cancelled last so that it covers every read.
    auto ec = co_await stream->asyncCloseWrite();
    std::array<uint8_t, 64> sink{};
    while (!ec) {
        size_t n = 0;
        std::tie(ec, n) = co_await stream->asyncReadSome(asio::buffer(sink));
    }
    stream->close();
    guard->cancel();
}

}  // namespace

std::shared_ptr<service> service::create(std::shared_ptr<asyncHost> host, std::vector<puncherPtr> punchers,
                                         serviceOptions options) {
    std::shared_ptr<service> s(new service(std::move(host), std::move(punchers), std::move(options)));
    // start() calls weak_from_this() and shared_from_this(), which need an owning shared_ptr; none
    // exists yet inside the constructor, hence the separate step.
    s->start();
    return s;
}

service::service(std::shared_ptr<asyncHost> host, std::vector<puncherPtr> punchers, serviceOptions options)
    : host_(std::move(host)), punchers_(std::move(punchers)), options_(std::move(options)) {}

void service::start() {
    // The stream handler holds the service weakly, unlike the connection observer below. If the
    // service is gone when a stream arrives, respond receives null and just closes the stream.
    std::weak_ptr<service> weak = weak_from_this();
    host_->setHandler(std::string(protocolId),
                      [weak](incomingStream in) { return respond(weak.lock(), std::move(in)); });
    // The observer owns the service: it lives as long as the host's swarm, which lets its
    // observers go when it closes.
    connectionObserver_ = host_->addConnectionObserver(
        [self = shared_from_this()](connectionEvent event, const connectionInfo& info, const connectionPtr&) {
            self->onConnection(event, info);
        });
}

void service::close() {
    if (closed_) return;
    closed_ = true;
    host_->removeHandler(protocolId);
    host_->removeConnectionObserver(connectionObserver_);
    // The table is moved out before any attempt is finished, so nothing that finish() sets off can
    // change the container being walked. Runs still in flight reach report() later and find no
    // observers left, so they end without notifying anyone.
    auto running = std::move(attempts_);
    attempts_.clear();
    for (auto& [peer, weak] : running)
        if (auto attempt = weak.lock()) attempt->finish();
    observers_.clear();
}

uint64_t service::addObserver(outcomeObserver observer) {
    auto token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void service::removeObserver(uint64_t token) {
    observers_.erase(token);
}

void service::report(outcome o) {
    if (log::logEnabled(log::subsystem::holepunch)) {
        std::string via;
        for (const auto& c : host_->connectionsToPeer(o.peer))
            if (!c.isRelayed()) via = c.remoteAddress.toString();
        if (!o.ec)
            P2P_LOG(holepunch, "peer {} as {}: direct connection via {} after {} exchange(s)",
                    o.peer.toString(), nameOf(o.side), via.empty() ? "?" : via, o.attempts);
        else
            P2P_LOG(holepunch, "peer {} as {}: gave up after {} exchange(s): {}", o.peer.toString(),
                    nameOf(o.side), o.attempts, o.ec.message());
    }
    // An observer may add or remove observers, itself included, while it is being called; walking
    // a copy keeps the iteration valid. One that is removed during this pass is still called in
    // it.
    auto observers = observers_;
    for (auto& [token, observer] : observers) observer(o);
}

bool service::hasDirectConnection(const peerId& peer) const {
    auto conns = host_->connectionsToPeer(peer);
    return std::any_of(conns.begin(), conns.end(), [](const connectionInfo& c) { return !c.isRelayed(); });
}

// The first match in the order given to create() wins. A puncher that handles the address but has
// no listener is passed over, so a later one can still take it. Null means that the address cannot
// be punched now, which is how dialable() filters targets.
puncherPtr service::puncherFor(const multiaddr& address) const {
    for (const auto& p : punchers_)
        if (p->handles(address) && p->ready()) return p;
    return nullptr;
}

bool service::dialable(const multiaddr& address) const {
    return puncherFor(address) != nullptr;
}

std::vector<multiaddr> service::offered() const {
    auto observed = host_->observedAddresses();
    // mappedAddresses may be left empty, whereas acceptOwnAddress is called below without a check
    // and must hold a function. An address we could not punch from ourselves is not offered
    // either, since the filter also asks dialable().
    auto mapped = options_.mappedAddresses ? options_.mappedAddresses() : std::vector<multiaddr>{};
    auto listen = host_->listenAddresses();
    // After the port mappings: a guess ranks below what a peer saw or the gateway granted.
    auto inferred = inferredAddresses(observed, listen);
    mapped.insert(mapped.end(), inferred.begin(), inferred.end());
    return offeredAddresses(observed, mapped, listen, [this](const multiaddr& a) {
        return options_.acceptOwnAddress(a) && dialable(a);
    });
}

void service::onConnection(connectionEvent event, const connectionInfo& info) {
    // A closed host is noticed on a connection event; close() sets closed_, so the next test then
    // returns.
    if (host_->isClosed()) close();
    if (closed_ || event != connectionEvent::opened) return;
    if (!info.isRelayed()) {
        // A direct connection to the peer, by our punch or through a listener: done.
        auto [first, last] = attempts_.equal_range(info.peer);
        // Attempts are collected first and finished after the walk, so that the multimap iterators
        // cannot be upset by what finish() triggers. Entries whose attempt has expired are skipped
        // here and erased at the end of a later punch.
        std::vector<std::shared_ptr<punchAttempt>> done;
        for (auto it = first; it != last; ++it)
            if (auto attempt = it->second.lock()) done.push_back(attempt);
        for (auto& attempt : done) attempt->finish();
        return;
    }
    // We received a relayed connection: ours is the side that starts the upgrade.
    if (info.dir == direction::inbound)
        spawnLogged(host_->getExecutor(), upgradeDetached(shared_from_this(), info.peer),
                    "holepunch upgrade");
}

awaitable<void> service::upgradeDetached(std::shared_ptr<service> self, peerId peer) {
    (void)co_await self->asyncUpgrade(std::move(peer));
}

awaitable<error_code> service::asyncUpgrade(peerId peer) {
    auto self = shared_from_this();
    if (closed_) co_return make_error_code(errc::closed);
    // The insert both tests and claims the peer, which allows one upgrade per peer at a time. The
    // claim must outlast every suspension below, so a path added after this point has to reach the
    // erase near the end; otherwise later calls for this peer would keep getting inProgress.
    if (!upgrading_.insert(peer).second) co_return make_error_code(errc::inProgress);

    // The outcome starts as a success with 0 exchanges. It stays that way if a direct connection
    // already exists after the identify wait, or if the plain dial below succeeds.
    outcome result{peer, role::server, {}, 0};
    co_await host_->asyncWaitIdentified(peer, options_.identifyWait);
    if (!closed_ && !hasDirectConnection(peer)) {
        // A peer that announces public addresses may be reachable without any punching.
        std::vector<multiaddr> publicAddresses;
        for (const auto& a : host_->knownAddresses(peer))
            if (a.isPublic()) publicAddresses.push_back(a);
        // The plain dial reuses punch() in the client role, because there each transport makes a
        // real connection attempt; as server, QUIC would only send packets.
        auto direct = punchTargets(publicAddresses, peer, [this](const multiaddr& a) { return dialable(a); });
        bool reached = false;
        if (!direct.empty())
            reached = co_await punch(self, peer, direct, role::client, options_.directDialTimeout);
        if (!reached) {
            result.ec = make_error_code(errc::attemptsFailed);
            // Counts exchanges begun, not punches made. With maxAttempts 3, two failed punches
            // followed by a good one give attempts 3 and no error. If initiate fails in round 2,
            // the loop stops with attempts 2 and that error replaces attemptsFailed.
            while (!closed_ && result.attempts < options_.maxAttempts) {
                ++result.attempts;
                auto ex = co_await initiate(self, peer);
                if (ex.ec) {
                    // The peer cannot or will not take part: another round would fare no better.
                    result.ec = ex.ec;
                    break;
                }
                // The SYNC needs about half a round trip to reach the peer, which dials on
                // receiving it. Waiting the same time here makes both sides start together: with a
                // measured 80 ms, we wait 40 ms. The wait cannot be cancelled by close(), so
                // closed_ is tested again after it.
                asio::steady_timer wait(host_->getExecutor(), ex.rtt / 2);
                co_await wait.async_wait(useAwaitable);
                if (closed_) break;
                bool connected = co_await punch(self, peer, ex.targets, role::server, options_.punchTimeout);
                if (connected) {
                    result.ec = {};
                    break;
                }
            }
        }
    }
    // A close replaces an error already recorded. A run without an error counts as a success only
    // if the host shows a direct connection at this moment.
    if (closed_ && result.ec) result.ec = make_error_code(errc::closed);
    if (!result.ec && !hasDirectConnection(peer)) result.ec = make_error_code(errc::attemptsFailed);
    // The claim is released before observers are told, so one that starts a new upgrade for the
    // peer from its callback is not refused with inProgress.
    upgrading_.erase(peer);
    report(result);
    co_return result.ec;
}

awaitable<service::exchange> service::initiate(std::shared_ptr<service> self, peerId peer) {
    exchange out;
    // Id 0 stands for no relayed connection found. If the peer has several, the last one listed
    // carries the exchange.
    uint64_t relayed = 0;
    for (const auto& c : self->host_->connectionsToPeer(peer))
        if (c.isRelayed()) relayed = c.id;
    if (relayed == 0) {
        out.ec = make_error_code(errc::noRelayedConnection);
        co_return out;
    }
    auto ours = self->offered();
    if (ours.empty()) {
        out.ec = make_error_code(errc::noAddresses);
        co_return out;
    }
    std::vector<std::string> protocols{std::string(protocolId)};
    auto [oec, opened] = co_await self->host_->asyncNewStreamOn(relayed, std::move(protocols));
    if (oec) {
        out.ec = oec;
        co_return out;
    }
    auto stream = opened.stream;
    auto guard = std::make_shared<streamDeadline>(stream, self->options_.streamTimeout);

    // The clock covers our write and the peer's whole answer, so the result includes the time the
    // peer spends preparing its CONNECT.
    auto sent = std::chrono::steady_clock::now();
    // Messages are named, never temporaries inside a co_await: g++ 12 destroys those twice.
    holePunchMessage connect{messageType::connect, std::move(ours)};
    auto ec = co_await asyncWriteMessage(*stream, std::move(connect));
    holePunchMessage reply;
    if (!ec) std::tie(ec, reply) = co_await asyncReadMessage(*stream);
    out.rtt = std::chrono::steady_clock::now() - sent;
    if (!ec && reply.type != messageType::connect) ec = make_error_code(errc::unexpectedMessage);
    if (!ec) {
        out.targets =
            punchTargets(reply.obsAddrs, peer, [&](const multiaddr& a) { return self->dialable(a); });
        // With nothing to punch towards, no SYNC is sent and the stream is closed, so a peer
        // running respond() does not go on to punch alone.
        if (out.targets.empty()) ec = make_error_code(errc::noAddresses);
    }
    holePunchMessage sync{messageType::sync, {}};
    if (!ec) ec = co_await asyncWriteMessage(*stream, std::move(sync));
    if (ec) {
        stream->close();
        guard->cancel();
        out.ec = ec;
        co_return out;
    }
    // Runs on its own because the caller's half round trip counts from the SYNC; waiting here for
    // the peer to end its side would delay our punch.
    spawnLogged(self->host_->getExecutor(), finishStream(stream, guard), "holepunch stream");
    co_return out;
}

awaitable<void> service::respond(std::shared_ptr<service> self, incomingStream in) {
    auto stream = in.stream;
    if (!self || self->closed_) {
        stream->close();
        co_return;
    }
    // One stream is one exchange, hence the 1. Each retry by the other side opens a new stream and
    // is reported here as a separate outcome.
    outcome result{in.info.peer, role::client, {}, 1};
    // Only over a relayed connection that we dialled: the receiving side starts the upgrade,
    // and a direct connection needs none.
    if (!in.info.isRelayed() || in.info.dir != direction::outbound) {
        stream->close();
        result.ec = make_error_code(errc::notRelayed);
        self->report(result);
        co_return;
    }
    auto guard = std::make_shared<streamDeadline>(stream, self->options_.streamTimeout);
    auto [ec, connect] = co_await asyncReadMessage(*stream);
    if (!ec && connect.type != messageType::connect) ec = make_error_code(errc::unexpectedMessage);
    std::vector<multiaddr> targets;
    if (!ec) {
        // An empty target list does not stop the exchange yet: we still answer, since the peer may
        // be able to punch towards our addresses. The error is recorded only after the SYNC.
        targets = punchTargets(connect.obsAddrs, in.info.peer,
                               [&](const multiaddr& a) { return self->dialable(a); });
        auto ours = self->offered();
        if (ours.empty()) {
            ec = make_error_code(errc::noAddresses);
        } else {
            holePunchMessage reply{messageType::connect, std::move(ours)};
            ec = co_await asyncWriteMessage(*stream, std::move(reply));
        }
    }
    holePunchMessage sync;
    if (!ec) std::tie(ec, sync) = co_await asyncReadMessage(*stream);
    if (!ec && sync.type != messageType::sync) ec = make_error_code(errc::unexpectedMessage);
    if (ec) {
        stream->close();
        guard->cancel();
        result.ec = ec;
        self->report(result);
        co_return;
    }
    // The SYNC is the starting shot: dial at once, while the peer waits half a round trip.
    spawnLogged(self->host_->getExecutor(), finishStream(stream, guard), "holepunch stream");
    if (targets.empty()) {
        result.ec = make_error_code(errc::noAddresses);
    } else if (!self->hasDirectConnection(in.info.peer)) {
        bool connected =
            co_await punch(self, in.info.peer, std::move(targets), role::client, self->options_.punchTimeout);
        if (!connected) result.ec = make_error_code(self->closed_ ? errc::closed : errc::attemptsFailed);
    }
    self->report(result);
}

// Runs one attempt and returns whether the peer has a direct connection at its end, so one
// accepted by a listener counts too. The attempt ends at the deadline, when finish() is called
// from outside, or when pending drops to 0. A server-side QUIC punch holds pending above 0 until
// the attempt ends, which leaves the client's handshake time to arrive.
awaitable<bool> service::punch(std::shared_ptr<service> self, peerId peer, std::vector<multiaddr> targets,
                               role r, std::chrono::steady_clock::duration timeout) {
    if (self->closed_) co_return false;
    auto attempt = std::make_shared<punchAttempt>(self->host_->getExecutor());
    attempt->timer().expires_after(timeout);
    auto pending = std::make_shared<size_t>(0);
    for (const auto& target : targets) {
        auto p = self->puncherFor(target);
        if (!p) continue;
        // Counted before the spawn, so a punch that ends at once cannot take the unsigned count
        // below zero.
        ++*pending;
        spawnLogged(self->host_->getExecutor(), punchOne(self, attempt, pending, p, target, peer, r),
                    "holepunch attempt");
    }
    P2P_LOG(holepunch, "punch to {} as {} started: {}", peer.toString(), nameOf(r), joined(targets));
    if (*pending == 0) co_return false;
    self->attempts_.emplace(peer, attempt);
    // The state is tested before each wait because cancelling a timer with no wait pending leaves
    // no trace. Cancelling does not move the expiry either, so a new wait keeps the old deadline:
    // with a 5 s timeout, a poke after 2 s leaves 3 s.
    while (!attempt->finished() && *pending > 0) {
        auto [ec] = co_await attempt->timer().async_wait(useAwaitable);
        if (!ec) break;  // the deadline; a cancel only asks us to look again
    }
    attempt->finish();
    // Ours, and whatever else has ended (close() may have emptied the table meanwhile).
    std::erase_if(self->attempts_, [&](const auto& entry) {
        auto other = entry.second.lock();
        return !other || other == attempt;
    });
    co_return self->hasDirectConnection(peer);
}

awaitable<void> service::punchOne(std::shared_ptr<service> self, std::shared_ptr<punchAttempt> attempt,
                                  std::shared_ptr<size_t> pending, puncherPtr p, multiaddr target,
                                  peerId peer, role r) {
    auto [ec, conn] = co_await p->asyncPunch(target, peer, r, attempt);
    --*pending;
    P2P_LOG(holepunch, "punch to {} at {}: {}", peer.toString(), target.toString(),
            ec ? ec.message() : std::string(conn ? "connected" : "packets sent"));
    if (!ec && conn) {
        // One direct connection is what we came for; a second adds nothing. One that makes
        // it after the deadline is still welcome.
        if (self->closed_ || self->hasDirectConnection(peer)) {
            conn->close();
        } else {
            (void)self->host_->addConnection(conn);
        }
    }
    // Comes last, so that the lowered count and any added connection are in place when punch()
    // looks again. Without it, punch() would sit until the deadline even with no punch left
    // running.
    attempt->poke();
}

}  // namespace p2p::holepunch
