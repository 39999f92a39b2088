/*
 * Joins the network, the identify service and the peer store into one host, so that what identify
 * learns about a connected peer is remembered. A connection has an entry in identifying_ from its
 * opening event until finishIdentify() removes it and wakes the waiters, which is how
 * asyncConnect() can hold its result back until identify ends or time runs out. Changes to
 * handlers or listen addresses are announced by a deferred push. Coroutines hold a shared pointer
 * to the host while they use it, whereas stored callbacks hold a weak one.
 */
#include "p2p/host/basic_host.hpp"

#include "p2p/core/spawn.hpp"
#include "p2p/host/errors.hpp"
#include "p2p/host/interface_addresses.hpp"
#include "p2p/protocol/ping/ping.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <type_traits>

namespace p2p {

static_assert(!std::is_abstract_v<basicHost>, "basicHost implements the whole host contract");

std::shared_ptr<basicHost> basicHost::create(executor ex, privateKey key, hostConfig config) {
    std::shared_ptr<basicHost> self(new basicHost(std::move(ex), std::move(key), std::move(config)));
    // Must wait until a shared_ptr owns the object: in the constructor weak_from_this() is still
    // empty, and the callbacks set up by start() could never lock it.
    self->start();
    return self;
}

basicHost::basicHost(executor ex, privateKey key, hostConfig config)
    : key_(std::move(key)),
      id_(key_.peerId()),
      config_(std::move(config)),
      network_(std::make_shared<swarm>(std::move(ex), id_, config_.swarm)),
      peers_(std::make_shared<peerStore>()) {}

void basicHost::start() {
    // The host owns network_ and identify_, so a strong pointer in their callbacks would form a
    // cycle and keep the host alive for good.
    std::weak_ptr<basicHost> weak = weak_from_this();
    identify_ = std::make_shared<identify::identifyService>(
        [weak] {
            auto self = weak.lock();
            return self ? self->localInfo() : identify::identifyInfo{};
        },
        config_.identifyTimeout);
    // Set on the network directly, not through the host's setHandler(), so the built-in protocols
    // schedule no push.
    network_->setHandler(std::string(identify::protocolId),
                         [weak](incomingStream in) { return answerIdentify(weak.lock(), std::move(in)); });
    network_->setHandler(std::string(identify::pushProtocolId),
                         [weak](incomingStream in) { return takePush(weak.lock(), std::move(in)); });
    network_->setHandler(std::string(ping::protocolId),
                         [](incomingStream in) { return answerPing(std::move(in)); });
    network_->addObserver(
        [weak](connectionEvent event, const connectionInfo& info, const connectionPtr& conn) {
            if (auto self = weak.lock()) self->onConnection(event, info, conn);
        });
}

result<multiaddr> basicHost::listen(const multiaddr& address) {
    if (closed_) return make_error_code(hostErrc::closed);
    auto bound = network_->listen(address);
    if (bound) schedulePush();
    return bound;
}

std::vector<multiaddr> basicHost::listenAddresses() const {
    auto addresses = expandWildcards(network_->listenAddresses(), interfaceAddresses());
    // The network's own addresses come first. Each extra is compared with everything gathered so
    // far, so an address given by two sources appears once.
    for (const auto& source : addressSources_) {
        for (auto& extra : source()) {
            if (std::find(addresses.begin(), addresses.end(), extra) == addresses.end())
                addresses.push_back(std::move(extra));
        }
    }
    return addresses;
}

std::vector<multiaddr> basicHost::observedAddresses() const {
    return identify_->observed().addresses();
}

std::vector<multiaddr> basicHost::knownAddresses(const peerId& peer) const {
    return peers_->addresses(peer);
}

// Built afresh on each call, so it shows the handlers and addresses of that moment.
identify::identifyInfo basicHost::localInfo() const {
    identify::identifyInfo info;
    info.protocolVersion = std::string(identify::defaultProtocolVersion);
    info.agentVersion = config_.agentVersion;
    info.publicKey = key_.publicKey().bytes();
    info.listenAddrs = listenAddresses();
    info.protocols = network_->protocols();
    return info;
}

void basicHost::onConnection(connectionEvent event, const connectionInfo& info, const connectionPtr& conn) {
    // Handled before the closed_ test, so waiters are released even when the event comes while the
    // host is closing.
    if (event == connectionEvent::closed) {
        finishIdentify(info.id);
        return;
    }
    if (closed_) return;
    // Creates an empty waiter list, whose presence marks identify as running. It must exist before
    // the coroutine is spawned, or asyncWaitIdentified() could find nothing pending and return too
    // early.
    identifying_[info.id];
    spawnLogged(getExecutor(), identifyConnection(shared_from_this(), info, conn), "identify");
}

// Takes its arguments by value because it outlives the onConnection() call that spawns it;
// references to the event's data could dangle.
awaitable<void> basicHost::identifyConnection(std::shared_ptr<basicHost> self, connectionInfo info,
                                              connectionPtr conn) {
    auto [ec, remote] = co_await self->identify_->asyncIdentify(conn);
    if (!ec) {
        self->remember(info.peer, remote, false);
    } else if (ec == identify::errc::publicKeyMismatch || ec == identify::errc::malformedPublicKey) {
        // The secure channel authenticated one key and identify claims another: a peer
        // that lies about itself is not one to keep talking to.
        self->network_->closeConnection(info.id);
    }
    // Reached on success and on failure, so no waiter is left hanging. It comes after remember(),
    // so a woken waiter finds what identify reported already stored.
    self->finishIdentify(info.id);
}

void basicHost::remember(const peerId& peer, const identify::identifyInfo& info, bool push) {
    // Optional fields that are absent leave the stored value alone, and a key that does not parse
    // is skipped without failing the rest.
    if (info.publicKey) {
        if (auto key = publicKey::fromBytes(*info.publicKey)) peers_->setPublicKey(peer, *key);
    }
    if (!info.listenAddrs.empty()) peers_->addAddresses(peer, info.listenAddrs);
    // A push may leave out what did not change; an answer says everything.
    if (!push || !info.protocols.empty()) peers_->setProtocols(peer, info.protocols);
    if (info.agentVersion) peers_->setAgentVersion(peer, *info.agentVersion);
    if (info.protocolVersion) peers_->setProtocolVersion(peer, *info.protocolVersion);
    // Walks a copy, since an observer may add or remove observers, or close the host, and so
    // change the map. An observer removed during the round is still called in it.
    auto observers = identifyObservers_;
    for (auto& [token, observer] : observers) observer(peer, push);
}

uint64_t basicHost::addIdentifyObserver(identifyObserver observer) {
    // Tokens count up and are not handed out again, so a late removal cannot hit a newer observer.
    auto token = nextObserverId_++;
    identifyObservers_.emplace(token, std::move(observer));
    return token;
}

void basicHost::removeIdentifyObserver(uint64_t token) {
    identifyObservers_.erase(token);
}

void basicHost::finishIdentify(uint64_t connectionId) {
    auto it = identifying_.find(connectionId);
    // Often called twice for one connection, when identify ends and when the connection closes.
    // The second call finds no entry and does nothing.
    if (it == identifying_.end()) return;
    // Cancelling ends the timer's wait with an error, which asyncWaitIdentified() reads as a
    // signal to look again, not as a timeout.
    for (auto& waiter : it->second) waiter->cancel();
    identifying_.erase(it);
}

awaitable<void> basicHost::answerIdentify(std::shared_ptr<basicHost> self, incomingStream in) {
    // A null self means that the host was gone when the stream arrived.
    if (!self) {
        in.stream->close();
        co_return;
    }
    co_await self->identify_->asyncRespond(in.conn, in.stream);
}

awaitable<void> basicHost::takePush(std::shared_ptr<basicHost> self, incomingStream in) {
    if (!self) {
        in.stream->close();
        co_return;
    }
    auto [ec, info] = co_await self->identify_->asyncReceivePush(in.conn, in.stream);
    // The peer comes from the connection, not from the pushed message.
    if (!ec) self->remember(in.info.peer, info, true);
}

awaitable<void> basicHost::answerPing(incomingStream in) {
    auto ec = co_await ping::asyncServe(*in.stream);
    if (ec) in.stream->close();
}

void basicHost::schedulePush() {
    if (pushScheduled_ || closed_) return;
    pushScheduled_ = true;
    // Deferred, so that a burst of changes (several handlers set in a row) makes one push.
    asio::post(getExecutor(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the pushes start, so a later change schedules a new round.
        self->pushScheduled_ = false;
        // The host may have been closed between the post and this run.
        if (self->closed_) return;
        for (const auto& info : self->network_->connections()) {
            if (!self->peers_->supports(info.peer, identify::pushProtocolId)) continue;
            if (auto conn = self->network_->connectionById(info.id))
                spawnLogged(self->getExecutor(), self->identify_->asyncPush(conn), "identify push");
        }
    });
}

void basicHost::setHandler(std::string protocol, streamHandler handler) {
    if (closed_) return;
    network_->setHandler(std::move(protocol), std::move(handler));
    schedulePush();
}

void basicHost::removeHandler(std::string_view protocol) {
    if (closed_) return;
    network_->removeHandler(protocol);
    schedulePush();
}

awaitable<std::tuple<error_code, connectionPtr>> basicHost::asyncConnect(peerId peer,
                                                                         std::vector<multiaddr> addresses,
                                                                         duration timeout) {
    // Keeps the host alive across the suspension points below.
    auto self = shared_from_this();
    timeout = clampTimeout(timeout);
    // One deadline covers both dialling and identify: if 4 s of a 10 s timeout go on the dial, 6 s
    // are left for the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A relayed connection does not stand in for a direct one that the caller asks for: with
    // only relayed connections open, direct addresses are dialled.
    bool onlyRelayed = false;
    for (const auto& info : network_->connectionsToPeer(peer)) {
        // Ends as true only when there are connections and all of them are relayed; the first
        // direct one stops the loop.
        onlyRelayed = info.isRelayed();
        if (!onlyRelayed) break;
    }
    bool wantsDirect =
        std::any_of(addresses.begin(), addresses.end(), [](const multiaddr& a) { return !a.isRelayed(); });
    auto [ec, conn] = co_await network_->asyncConnect(peer, addresses, timeout, onlyRelayed && wantsDirect);
    if (ec) co_return std::tuple{ec, connectionPtr()};
    std::vector<multiaddr> known;
    // Runs only after a successful connect. An address that ends in this peer's ID is stored
    // without it, while one that names another peer, or holds nothing but the ID, is dropped.
    for (const auto& a : addresses) {
        auto split = a.splitPeerId();
        if (!split.peer) {
            known.push_back(a);
        } else if (*split.peer == peer && !split.transport.empty()) {
            known.push_back(split.transport);
        }
    }
    peers_->addAddresses(peer, known);
    auto left = deadline - std::chrono::steady_clock::now();
    // The outcome of the wait is not examined: the connection is returned even if identify failed
    // or ran out of time.
    if (left > std::chrono::steady_clock::duration::zero()) co_await asyncWaitIdentified(peer, left);
    co_return std::tuple{error_code{}, conn};
}

// Unlike asyncConnect(), this neither stores the addresses nor waits for identify.
awaitable<std::tuple<error_code, connectionPtr>> basicHost::asyncDial(peerId peer,
                                                                      std::vector<multiaddr> addresses,
                                                                      duration timeout) {
    return network_->asyncConnect(std::move(peer), std::move(addresses), timeout);
}

std::vector<connectionInfo> basicHost::connectionsToPeer(const peerId& peer) const {
    return network_->connectionsToPeer(peer);
}

error_code basicHost::addConnection(connectionPtr conn) {
    return network_->addConnection(std::move(conn));
}

void basicHost::protectPeer(const peerId& peer) {
    network_->protectPeer(peer);
}

void basicHost::unprotectPeer(const peerId& peer) {
    network_->unprotectPeer(peer);
}

uint64_t basicHost::addConnectionObserver(connectionObserver observer) {
    return network_->addObserver(std::move(observer));
}

void basicHost::removeConnectionObserver(uint64_t token) {
    network_->removeObserver(token);
}

awaitable<void> basicHost::asyncWaitIdentified(peerId peer, duration timeout) {
    auto self = shared_from_this();
    // One timer serves all rounds of the loop and its expiry is never moved, so repeated wake-ups
    // do not extend the total wait.
    auto timer = std::make_shared<asio::steady_timer>(getExecutor(), clampTimeout(timeout));
    while (true) {
        bool pending = false;
        for (const auto& info : network_->connectionsToPeer(peer)) {
            auto it = identifying_.find(info.id);
            // No entry means that identify has ended for this connection, whether well or badly.
            if (it == identifying_.end()) continue;
            it->second.push_back(timer);
            pending = true;
        }
        if (!pending) co_return;
        auto [ec] = co_await timer->async_wait(useAwaitable);
        // With two connections to the peer, finishing one leaves the timer in the other's list.
        // Removing it everywhere keeps the next round from adding it twice.
        for (auto& [id, waiters] : identifying_) std::erase(waiters, timer);
        if (!ec) co_return;  // the time is up
    }
}

awaitable<std::tuple<error_code, openedStream>> basicHost::asyncNewStream(
    peerId peer, std::vector<std::string> protocols) {
    auto self = shared_from_this();
    if (closed_) co_return std::tuple{make_error_code(hostErrc::closed), openedStream{}};
    // Dials only when the peer has no connection at all, using the addresses in the peer store; an
    // existing connection, even a relayed one, is used as it is.
    if (network_->connectionsToPeer(peer).empty()) {
        auto [ec, conn] = co_await asyncConnect(peer, peers_->addresses(peer), config_.dialTimeout);
        if (ec) co_return std::tuple{ec, openedStream{}};
    }
    co_return co_await network_->asyncNewStream(peer, std::move(protocols));
}

awaitable<std::tuple<error_code, openedStream>> basicHost::asyncNewStreamNoDial(
    peerId peer, std::vector<std::string> protocols) {
    return network_->asyncNewStream(std::move(peer), std::move(protocols));
}

awaitable<std::tuple<error_code, openedStream>> basicHost::asyncNewStreamOn(
    uint64_t connectionId, std::vector<std::string> protocols) {
    return network_->asyncNewStreamOn(connectionId, std::move(protocols));
}

awaitable<std::tuple<error_code, std::chrono::steady_clock::duration>> basicHost::asyncPing(peerId peer) {
    using duration = std::chrono::steady_clock::duration;
    auto self = shared_from_this();
    std::vector<std::string> protocols(1, std::string(ping::protocolId));
    // Goes through asyncNewStream(), so a ping may dial the peer first.
    auto [ec, opened] = co_await asyncNewStream(peer, std::move(protocols));
    if (ec) co_return std::tuple{ec, duration{}};
    auto [pec, rtt] = co_await ping::asyncPing(*opened.stream);
    // After a good ping the write side is finished before the stream is closed; after a failure it
    // is closed at once.
    if (!pec) co_await opened.stream->asyncCloseWrite();
    opened.stream->close();
    co_return std::tuple{pec, rtt};
}

void basicHost::close() {
    if (closed_) return;
    // Set before anything is torn down, so a nested close() returns at once and callbacks that
    // check the flag start no new work.
    closed_ = true;
    network_->close();
    identifyObservers_.clear();
    // Takes over the entries that closing the network did not already finish. A moved-from map has
    // no specified content, hence the clear(); woken waiters then find nothing pending and return.
    auto pending = std::move(identifying_);
    identifying_.clear();
    for (auto& [id, waiters] : pending)
        for (auto& waiter : waiters) waiter->cancel();
}

}  // namespace p2p
