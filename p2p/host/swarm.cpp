/*
 * Dials, accepts and holds connections, and negotiates the streams on them. Dialled, accepted and
 * handed-in connections all pass through insert(), which indexes them by id, peer and source,
 * starts their stream loop and tells observers; erase() is the matching way out. Inbound streams
 * are checked against limits, negotiated and passed to a registered handler, while outbound ones
 * go through negotiate(). Nothing here is locked, so calls belong on the network thread, and state
 * read before a co_await may have changed after it. Background coroutines hold the swarm, so
 * close() is needed to end them.
 */
#include "p2p/host/swarm.hpp"

#include "p2p/core/log.hpp"
#include "p2p/core/spawn.hpp"
#include "p2p/core/stream_deadline.hpp"
#include "p2p/host/errors.hpp"
#include "p2p/negotiate/multistream.hpp"

#include <algorithm>

namespace p2p {

namespace {

// The host a direct connection comes from; none for a relayed one (its address is the
// relay's).
std::optional<addressPrefix> sourceOf(const connectionInfo& info) {
    if (info.isRelayed()) return std::nullopt;
    auto ip = info.remoteAddress.ipAddress();
    // A direct address without an IP has no source either, so the per-source stream limit does not
    // reach it.
    if (!ip) return std::nullopt;
    return hostOf(*ip);
}

}  // namespace

// Shared by one asyncConnect() call and its dialOne() coroutines. Shared ownership keeps it valid
// for dials that outlast the caller.
struct swarm::dialState {
    dialState(const executor& ex, size_t count) : wake(ex), errors(count) {}
    // Cancelled to wake the waiting caller; its expiry is the caller's deadline.
    asio::steady_timer wake;
    std::vector<error_code> errors;  // per address, in the caller's order
    // Dials that have not returned yet; at zero there is nothing left to wait for.
    size_t pending = 0;
    // The first good connection. Later ones are closed, so it is set at most once.
    connectionPtr winner;
    bool finished = false;  // the caller stopped waiting: late connections are closed
};

swarm::swarm(executor ex, peerId local, swarmOptions options)
    : executor_(std::move(ex)), local_(std::move(local)), options_(std::move(options)) {}

void swarm::addTransport(transportPtr t) {
    transports_.push_back(std::move(t));
}

// The first transport that can listen on the address decides: if it fails, its error is returned
// and no other transport is tried. The result is the listener's own address, not the one passed
// in.
result<multiaddr> swarm::listen(const multiaddr& address) {
    if (closed_) return make_error_code(hostErrc::closed);
    for (const auto& t : transports_) {
        if (!t->canListen(address)) continue;
        auto l = t->listen(address);
        if (!l) return l.error();
        listeners_.push_back(*l);
        spawnLogged(executor_, acceptConnections(shared_from_this(), *l), "swarm accept connections");
        return (*l)->address();
    }
    return make_error_code(hostErrc::noListenTransport);
}

std::vector<multiaddr> swarm::listenAddresses() const {
    std::vector<multiaddr> out;
    for (const auto& l : listeners_) out.push_back(l->address());
    return out;
}

// One loop per listener, holding the swarm until an accept fails. closed_ is read after each
// accept because close() may have run during the wait.
awaitable<void> swarm::acceptConnections(std::shared_ptr<swarm> self, listenerPtr l) {
    while (true) {
        auto [ec, conn] = co_await l->asyncAccept();
        if (ec) co_return;
        if (self->closed_) {
            conn->close();
            co_return;
        }
        // A refused connection is closed inside; the listener goes on.
        (void)self->insert(std::move(conn));
    }
}

// Works in three steps: plan which transport dials which address, race the whole plan against one
// deadline, then insert the winner. forceNew turns off both the early return and the later
// fallback to a connection that is already open.
awaitable<std::tuple<error_code, connectionPtr>> swarm::asyncConnect(
    peerId peer, std::vector<multiaddr> addresses, std::chrono::steady_clock::duration timeout,
    bool forceNew) {
    auto self = shared_from_this();
    if (closed_) co_return std::tuple{make_error_code(hostErrc::closed), connectionPtr()};
    if (peer == local_) co_return std::tuple{make_error_code(hostErrc::dialSelf), connectionPtr()};
    if (!forceNew) {
        if (auto open = bestConnection(peer)) co_return std::tuple{error_code{}, open->conn};
    }

    struct planned {
        transportPtr t;
        multiaddr address;
    };
    std::vector<planned> plan;
    for (const auto& a : addresses) {
        auto split = a.splitPeerId();
        // An address naming another peer is dropped. One naming this peer is dialled without that
        // part, so both spellings count as one in the duplicate check below.
        if (split.peer && *split.peer != peer) continue;
        const multiaddr& target = split.peer ? split.transport : a;
        if (target.empty()) continue;
        if (std::any_of(plan.begin(), plan.end(), [&](const planned& p) { return p.address == target; }))
            continue;
        // The cap counts planned addresses only: duplicates and addresses no transport can dial
        // take no place.
        if (plan.size() == options_.maxDialAddresses) break;
        for (const auto& t : transports_) {
            if (t->canDial(target)) {
                plan.push_back({t, target});
                break;
            }
        }
    }
    if (plan.empty()) {
        P2P_LOG(host, "dial {}: no address we can dial among {}", peer.toString(), addresses.size());
        co_return std::tuple{make_error_code(hostErrc::noAddresses), connectionPtr()};
    }
    P2P_LOG(host, "dial {} on {} addresses", peer.toString(), plan.size());

    auto state = std::make_shared<dialState>(executor_, plan.size());
    state->wake.expires_after(clampTimeout(timeout));
    state->pending = plan.size();
    for (size_t i = 0; i < plan.size(); ++i)
        spawnLogged(executor_, dialOne(self, state, i, plan[i].t, plan[i].address, peer), "swarm dial");
    // Each finished dial cancels the wait, and the condition is then read again: of three dials,
    // one failure leaves pending at 2 and the wait resumes. A cancel that arrives while nothing is
    // waiting is not lost, because winner and pending are checked before the next wait.
    while (!state->winner && state->pending > 0) {
        auto [ec] = co_await state->wake.async_wait(useAwaitable);
        if (!ec) break;  // the deadline: the wait was not cancelled by a dial
    }
    // Dials still running are not cancelled. This flag makes them close whatever connection they
    // get, which would otherwise have no owner.
    state->finished = true;

    if (!state->winner) {
        P2P_LOG(host, "dial {} failed: {}", peer.toString(),
                state->pending > 0 ? "timed out" : "every address failed");
        if (state->pending > 0) co_return std::tuple{error_code(asio::error::timed_out), connectionPtr()};
        // The first error in the order of the addresses, not in order of time.
        for (const auto& ec : state->errors)
            if (ec) co_return std::tuple{ec, connectionPtr()};
        co_return std::tuple{make_error_code(hostErrc::noAddresses), connectionPtr()};
    }
    // A won race can still fail here, since the swarm may have closed or the peer's quota filled
    // during the dial.
    auto inserted = insert(state->winner);
    if (inserted) co_return std::tuple{error_code{}, (*inserted)->conn};
    // Other connections to the peer filled its quota meanwhile: use one of those.
    if (!forceNew) {
        if (auto open = bestConnection(peer)) co_return std::tuple{error_code{}, open->conn};
    }
    co_return std::tuple{inserted.error(), connectionPtr()};
}

awaitable<void> swarm::dialOne(std::shared_ptr<swarm> self, std::shared_ptr<dialState> state, size_t index,
                               transportPtr t, multiaddr address, peerId peer) {
    auto [ec, conn] = co_await t->asyncDial(address, peer);
    // Done on every outcome, before any branch; a dial that did not count itself out would keep
    // the caller waiting until the deadline.
    --state->pending;
    if (!ec && conn->remotePeer() != peer) {
        conn->close();
        ec = make_error_code(hostErrc::wrongPeer);
    }
    // When two dials succeed, the first to get here becomes the winner and the second is closed.
    if (!ec && (state->finished || state->winner || self->closed_)) {
        conn->close();
    } else if (ec) {
        P2P_LOG(host, "dial {} at {} failed: {}", peer.toString(), address.toString(), ec.message());
        state->errors[index] = ec;
    } else {
        state->winner = std::move(conn);
    }
    // Wakes the caller after failures too, so that when the last address fails the call ends then
    // and not at the deadline.
    state->wake.cancel();
}

error_code swarm::addConnection(connectionPtr conn) {
    auto inserted = insert(std::move(conn));
    return inserted ? error_code{} : inserted.error();
}

// Takes over the connection: it ends up indexed, or closed when an error is returned. Both indexes
// are filled before the stream loop starts and before observers run, so that each can find the
// entry.
result<swarm::entryPtr> swarm::insert(connectionPtr conn) {
    if (closed_) {
        conn->close();
        return make_error_code(hostErrc::closed);
    }
    if (conn->isClosed()) return make_error_code(asio::error::not_connected);
    const peerId peer = conn->remotePeer();
    auto& list = byPeer_[peer];
    // Connections that have closed but are not erased yet still count towards this quota.
    if (list.size() >= options_.maxConnectionsPerPeer) {
        P2P_LOG(host, "refused a connection from {} at {}: {} already open", peer.toString(),
                conn->remoteAddress().toString(), list.size());
        conn->close();
        return make_error_code(hostErrc::connectionLimit);
    }
    auto entry = std::make_shared<liveConnection>();
    entry->conn = std::move(conn);
    // Ids only go up, so an id kept after its connection has gone finds nothing instead of a newer
    // connection.
    entry->info.id = nextConnectionId_++;
    entry->info.peer = peer;
    entry->info.localAddress = entry->conn->localAddress();
    entry->info.remoteAddress = entry->conn->remoteAddress();
    entry->info.dir = entry->conn->dir();
    entry->info.opened = std::chrono::steady_clock::now();
    connections_.emplace(entry->info.id, entry);
    list.push_back(entry);
    if (auto source = sourceOf(entry->info)) bySource_[*source].push_back(entry);
    P2P_LOG(host, "connection {} {} {} at {} opened", entry->info.id,
            entry->info.dir == direction::outbound ? "to" : "from", peer.toString(),
            entry->info.remoteAddress.toString());
    spawnLogged(executor_, acceptStreams(shared_from_this(), entry), "swarm accept streams");
    // Started with the first connection and not in the constructor, where shared_from_this()
    // cannot be used yet.
    if (!trimTimer_) startTrimTimer();
    // Observers run inside this call and may close the connection before the caller gets the
    // entry.
    notify(connectionEvent::opened, entry);
    // Passing the mark trims at once, without waiting for the timer.
    if (connections_.size() > options_.trim.highWater) trim();
    return entry;
}

// Only the first call for an entry gets past the first line, so a stream loop that ends after
// closeConnection() does not report the closing twice. The entry leaves the indexes before
// observers run, so their lookups no longer find it.
void swarm::erase(const entryPtr& entry) {
    if (!connections_.erase(entry->info.id)) return;
    auto it = byPeer_.find(entry->info.peer);
    if (it != byPeer_.end()) {
        std::erase(it->second, entry);
        if (it->second.empty()) byPeer_.erase(it);
    }
    // The key is worked out again from entry->info, so the fields sourceOf() reads must stay as
    // they were at insertion, or the entry would be left behind in bySource_.
    if (auto source = sourceOf(entry->info)) {
        auto from = bySource_.find(*source);
        if (from != bySource_.end()) {
            std::erase(from->second, entry);
            if (from->second.empty()) bySource_.erase(from);
        }
    }
    entry->conn->close();
    P2P_LOG(host, "connection {} with {} closed", entry->info.id, entry->info.peer.toString());
    notify(connectionEvent::closed, entry);
}

void swarm::notify(connectionEvent event, const entryPtr& entry) {
    // Observers may add or remove observers, or close connections, while we go through.
    auto observers = observers_;
    auto info = snapshot(*entry);
    // The loop runs over the copy, so an observer removed during the round is still called for
    // this event.
    for (auto& [token, observer] : observers) observer(event, info, entry->conn);
}

connectionInfo swarm::snapshot(const liveConnection& entry) const {
    auto info = entry.info;
    // The stored info does not follow the stream count; the live figure is filled in only here.
    info.streams = entry.counters->total.load();
    return info;
}

// Each peer's list is in order of insertion, so the first direct one found is the oldest: with
// relayed A, direct B and direct C, B replaces A and C does not replace B.
swarm::entryPtr swarm::bestConnection(const peerId& peer) const {
    auto it = byPeer_.find(peer);
    if (it == byPeer_.end()) return nullptr;
    entryPtr best;
    for (const auto& e : it->second) {
        if (e->conn->isClosed()) continue;
        // Direct before relayed; among equals the oldest, which has proven itself longest.
        if (!best || (best->info.isRelayed() && !e->info.isRelayed())) best = e;
    }
    return best;
}

size_t swarm::inboundStreamsOf(const peerId& peer) const {
    auto it = byPeer_.find(peer);
    if (it == byPeer_.end()) return 0;
    size_t total = 0;
    for (const auto& e : it->second) total += e->counters->inbound.load();
    return total;
}

// Adds up all connections from the same source, whichever peer they belong to. With no source the
// sum is 0, which leaves such connections to the other two limits.
size_t swarm::inboundStreamsFrom(const entryPtr& entry) const {
    auto source = sourceOf(entry->info);
    if (!source) return 0;
    auto it = bySource_.find(*source);
    if (it == bySource_.end()) return 0;
    size_t total = 0;
    for (const auto& e : it->second) total += e->counters->inbound.load();
    return total;
}

// One loop per connection. Its end is what removes a connection that went away by itself; if the
// connection was erased already, the final erase() does nothing.
awaitable<void> swarm::acceptStreams(std::shared_ptr<swarm> self, entryPtr entry) {
    while (true) {
        auto [ec, stream] = co_await entry->conn->asyncAcceptStream();
        if (ec) break;
        if (self->closed_ || !self->connections_.contains(entry->info.id)) {
            stream->close();
            break;
        }
        // With a limit of 10, ten live streams are allowed and the eleventh is closed. Going over
        // costs only that stream, and the loop goes on.
        if (entry->counters->inbound.load() >= self->options_.maxInboundStreamsPerConnection ||
            self->inboundStreamsOf(entry->info.peer) >= self->options_.maxInboundStreamsPerPeer ||
            self->inboundStreamsFrom(entry) >= self->options_.maxInboundStreamsPerSource) {
            stream->close();
            continue;
        }
        // Wrapped before the handler coroutine is spawned, so a stream still in negotiation
        // already counts for the next check.
        auto counted = std::make_shared<countedStream>(std::move(stream), entry->counters, true);
        spawnLogged(self->executor_, self->handleStream(self, entry, std::move(counted)),
                    "swarm stream handler");
    }
    self->erase(entry);
}

awaitable<void> swarm::handleStream(std::shared_ptr<swarm> self, entryPtr entry, muxedStreamPtr stream) {
    streamDeadline timer(stream, self->options_.negotiationTimeout);
    // Named, not a temporary in the co_await: g++ 12 destroys such a closure twice.
    std::function<bool(std::string_view)> supported = [self](std::string_view proposal) {
        return self->handlers_.find(proposal) != self->handlers_.end();
    };
    auto [ec, protocol] = co_await multistream::asyncNegotiate(*stream, std::move(supported));
    // The deadline covers negotiation only; left running, it would also apply to the handler's use
    // of the stream.
    timer.cancel();
    if (ec) {
        stream->close();
        co_return;
    }
    // Looked up again because the handler may have been removed, or the swarm closed, while
    // negotiation was waiting.
    auto it = self->handlers_.find(protocol);
    if (self->closed_ || it == self->handlers_.end()) {
        stream->close();
        co_return;
    }
    // A copy: the handler may be removed while it runs.
    streamHandler handler = it->second;
    incomingStream in{stream, entry->conn, self->snapshot(*entry), std::move(protocol)};
    co_await handler(std::move(in));
}

awaitable<std::tuple<error_code, openedStream>> swarm::asyncNewStream(peerId peer,
                                                                      std::vector<std::string> protocols) {
    auto self = shared_from_this();
    if (closed_) co_return std::tuple{make_error_code(hostErrc::closed), openedStream{}};
    auto entry = bestConnection(peer);
    if (!entry) co_return std::tuple{make_error_code(hostErrc::noConnection), openedStream{}};
    co_return co_await negotiate(self, entry, std::move(protocols));
}

// Tied to the given connection: if it is gone the call fails, even when another connection to the
// same peer is open.
awaitable<std::tuple<error_code, openedStream>> swarm::asyncNewStreamOn(uint64_t connectionId,
                                                                        std::vector<std::string> protocols) {
    auto self = shared_from_this();
    if (closed_) co_return std::tuple{make_error_code(hostErrc::closed), openedStream{}};
    auto it = connections_.find(connectionId);
    if (it == connections_.end())
        co_return std::tuple{make_error_code(hostErrc::noConnection), openedStream{}};
    co_return co_await negotiate(self, it->second, std::move(protocols));
}

awaitable<std::tuple<error_code, openedStream>> swarm::negotiate(std::shared_ptr<swarm> self, entryPtr entry,
                                                                 std::vector<std::string> protocols) {
    auto [oec, raw] = co_await entry->conn->asyncOpenStream();
    if (oec) co_return std::tuple{oec, openedStream{}};
    // Counted from the moment it opens, so trimming sees the connection as busier while
    // negotiation still runs. A stream that fails gives its count back when the wrapper is
    // destroyed.
    muxedStreamPtr stream = std::make_shared<countedStream>(std::move(raw), entry->counters, false);
    streamDeadline timer(stream, self->options_.negotiationTimeout);
    auto [ec, chosen] = co_await multistream::asyncSelect(*stream, std::move(protocols));
    timer.cancel();
    if (ec) {
        stream->close();
        co_return std::tuple{timer.finish(ec), openedStream{}};
    }
    co_return std::tuple{error_code{},
                         openedStream{stream, entry->conn, self->snapshot(*entry), std::move(chosen)}};
}

// Replaces a handler already set for the protocol; streams being handled go on with their copy of
// the old one.
void swarm::setHandler(std::string protocol, streamHandler handler) {
    handlers_.insert_or_assign(std::move(protocol), std::move(handler));
}

void swarm::removeHandler(std::string_view protocol) {
    auto it = handlers_.find(protocol);
    if (it != handlers_.end()) handlers_.erase(it);
}

std::vector<std::string> swarm::protocols() const {
    std::vector<std::string> out;
    for (const auto& [protocol, handler] : handlers_) out.push_back(protocol);
    return out;
}

std::vector<connectionInfo> swarm::connections() const {
    std::vector<connectionInfo> out;
    for (const auto& [id, entry] : connections_)
        if (!entry->conn->isClosed()) out.push_back(snapshot(*entry));
    return out;
}

std::vector<connectionInfo> swarm::connectionsToPeer(const peerId& peer) const {
    std::vector<connectionInfo> out;
    auto it = byPeer_.find(peer);
    if (it == byPeer_.end()) return out;
    for (const auto& entry : it->second)
        if (!entry->conn->isClosed()) out.push_back(snapshot(*entry));
    return out;
}

// Unlike the lists above, this can return a connection that has closed but is not erased yet.
connectionPtr swarm::connectionById(uint64_t id) const {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second->conn;
}

bool swarm::closeConnection(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    // A copy of the pointer, because erase() takes a reference and removes the map element that
    // the iterator's reference points into.
    auto entry = it->second;
    erase(entry);
    return true;
}

void swarm::closePeer(const peerId& peer) {
    auto it = byPeer_.find(peer);
    if (it == byPeer_.end()) return;
    // erase() edits this very list and drops it once empty, so the loop needs its own copy.
    auto list = it->second;
    for (const auto& entry : list) erase(entry);
}

void swarm::protectPeer(const peerId& peer) {
    protected_.insert(peer);
}
// Protection is not counted: one call here undoes any number of protectPeer() calls.
void swarm::unprotectPeer(const peerId& peer) {
    protected_.erase(peer);
}

uint64_t swarm::addObserver(connectionObserver observer) {
    auto token = nextObserverId_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void swarm::removeObserver(uint64_t token) {
    observers_.erase(token);
}

void swarm::trim() {
    std::vector<trimCandidate> candidates;
    candidates.reserve(connections_.size());
    for (const auto& [id, entry] : connections_)
        candidates.push_back(
            {id, entry->info.opened, entry->counters->total.load(), protected_.contains(entry->info.peer)});
    // The ids are chosen before anything is closed. An observer may close one of them meanwhile,
    // in which case closeConnection() just returns false.
    for (auto id : connectionsToTrim(std::move(candidates), std::chrono::steady_clock::now(), options_.trim))
        closeConnection(id);
}

void swarm::startTrimTimer() {
    trimTimer_ = std::make_shared<asio::steady_timer>(executor_);
    spawnLogged(executor_, trimLoop(shared_from_this()), "swarm trim loop");
}

// Catches what the trim on insertion had to spare: connections that were within their grace period
// then and have outgrown it since.
awaitable<void> swarm::trimLoop(std::shared_ptr<swarm> self) {
    auto timer = self->trimTimer_;
    while (!self->closed_) {
        timer->expires_after(self->options_.trimInterval);
        auto [ec] = co_await timer->async_wait(useAwaitable);
        if (ec || self->closed_) co_return;
        self->trim();
    }
}

void swarm::close() {
    if (closed_) return;
    // Set first, so that observers called by erase() below find new dials, listeners and streams
    // refused.
    closed_ = true;
    for (const auto& l : listeners_) l->close();
    listeners_.clear();
    // erase() removes from connections_, so the loop runs over a copy. Observers are still
    // registered at this point and get their closed events.
    auto open = connections_;
    for (const auto& [id, entry] : open) erase(entry);
    // Ends the wait in trimLoop(), which otherwise would hold the swarm until the interval had
    // passed.
    if (trimTimer_) trimTimer_->cancel();
    // Observers and handlers often point back at their owner; let them go.
    observers_.clear();
    handlers_.clear();
}

}  // namespace p2p
