#include "src/peer/routes.hpp"

#include "p2p/blocking/relay_host.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace moravine {

namespace {

bool isRelayed(const p2p::connectionInfo& c) {
    return c.remoteAddress.isRelayed();
}

}  // namespace

result<addrInfo> parsePeerAddress(std::string_view text) {
    auto parsed = p2p::multiaddr::fromString(text);
    if (!parsed) return error::fromCode(parsed.error());
    p2p::splitAddress split = parsed->splitPeerId();
    if (!split.peer) return error("invalid p2p multiaddr");
    addrInfo info{*split.peer, {}};
    if (!split.transport.empty()) info.addresses.push_back(std::move(split.transport));
    return info;
}

namespace {

// What is left of the context's time; without a deadline, as long as the stack's own limits
// let the operation run.
std::chrono::steady_clock::duration timeLeft(const contextPtr& ctx) {
    auto deadline = ctx->deadline();
    if (!deadline) return std::chrono::hours(24);
    auto left = *deadline - std::chrono::steady_clock::now();
    return left > std::chrono::steady_clock::duration::zero() ? left
                                                              : std::chrono::steady_clock::duration::zero();
}

}  // namespace

result<addrInfo> connectRelay(const contextPtr& ctx, p2p::host& h, std::string_view relayAddress,
                              bool reserve) {
    auto relay = parsePeerAddress(relayAddress);
    if (!relay) return relay.err().wrap("relay address");
    if (error ended = ctx->err()) return ended.wrap("connect relay");
    if (auto ec = h.connect(relay->id, relay->addresses, timeLeft(ctx))) {
        if (error ended = ctx->err()) return ended.wrap("connect relay");
        return error::fromCode(ec).wrap("connect relay");
    }
    if (reserve) {
        if (error ended = ctx->err()) return ended.wrap("reserve relay");
        auto granted = p2p::relay::reserve(h, relay->id, relay->addresses, timeLeft(ctx));
        if (!granted) {
            if (error ended = ctx->err()) return ended.wrap("reserve relay");
            return error::fromCode(granted.error()).wrap("reserve relay");
        }
    }
    return relay;
}

result<p2p::multiaddr> relayCircuitAddress(std::string_view relayAddress, const p2p::peerId& peer) {
    auto relay = p2p::multiaddr::fromString(relayAddress);
    if (!relay) return error::fromCode(relay.error());
    auto circuit = p2p::multiaddr::fromString("/p2p-circuit/p2p/" + peer.toString());
    if (!circuit) return error::fromCode(circuit.error());
    return relay->encapsulate(*circuit);
}

result<std::vector<std::string>> advertisedAddresses(p2p::host& h, std::string_view relayAddress) {
    return advertisedAddresses(h.listenAddresses(), h.id(), relayAddress);
}

result<std::vector<std::string>> advertisedAddresses(const std::vector<p2p::multiaddr>& own,
                                                     const p2p::peerId& self, std::string_view relayAddress) {
    const std::string suffix = "/p2p/" + self.toString();
    std::vector<std::string> list;
    std::set<std::string> taken;
    for (const p2p::multiaddr& a : own) {
        std::string text = a.toString() + suffix;
        if (taken.insert(text).second) list.push_back(std::move(text));
    }
    auto circuit = relayCircuitAddress(relayAddress, self);
    if (!circuit) return circuit.err();
    list.push_back(circuit->toString());
    return list;
}

bool hasDirectConnection(p2p::host& h, const p2p::peerId& peer) {
    for (const p2p::connectionInfo& c : h.connectionsToPeer(peer)) {
        if (!isRelayed(c)) return true;
    }
    return false;
}

void closeRelayedConnections(p2p::host& h, const p2p::peerId& peer) {
    if (!hasDirectConnection(h, peer)) return;
    for (const p2p::connectionInfo& c : h.connectionsToPeer(peer)) {
        if (isRelayed(c)) h.closeConnection(c.id);
    }
}

namespace {

// What the swarm's observer (on the network thread) and the waiting thread share.
struct directWait {
    std::mutex mu;
    std::condition_variable changed;
    bool found = false;  // a direct connection to the peer was open; guarded by mu
    bool ended = false;  // the limit passed or the context ended; guarded by mu

    void markFound() {
        std::lock_guard lock(mu);
        found = true;
        changed.notify_all();
    }
};

template <class T>
p2p::awaitable<T> runSync(std::function<T()> fn) {
    co_return fn();
}

// On the network thread: registers the observer, then looks at the table. Both happen in
// one turn of the thread, so a connection opening in between cannot slip past unseen.
uint64_t watchForDirect(const std::shared_ptr<p2p::basicHost>& core, const p2p::peerId& peer,
                        const std::shared_ptr<directWait>& wait) {
    auto token = core->network()->addObserver(
        [wait, peer](p2p::connectionEvent event, const p2p::connectionInfo& info, const p2p::connectionPtr&) {
            if (event == p2p::connectionEvent::opened && info.peer == peer && !isRelayed(info))
                wait->markFound();
        });
    for (const p2p::connectionInfo& c : core->network()->connectionsToPeer(peer)) {
        if (!isRelayed(c)) wait->markFound();
    }
    return token;
}

}  // namespace

bool waitForDirectConnection(const contextPtr& ctx, p2p::host& h, const p2p::peerId& peer,
                             std::chrono::steady_clock::duration limit) {
    auto wait = std::make_shared<directWait>();
    auto core = h.core();
    auto token = h.thread()->call<std::optional<uint64_t>>(
        [core, peer, wait] {
            return runSync<std::optional<uint64_t>>(
                [core, peer, wait] { return watchForDirect(core, peer, wait); });
        },
        std::nullopt);
    // The network thread has stopped (the host closed): nothing can open any more.
    if (!token) return false;

    bool found = false;
    {
        contextPtr bounded = context::withTimeout(ctx, limit);
        // Declared before the lock so that it is destroyed after the lock is released: its
        // destructor waits for a callback running elsewhere, and that callback takes the lock.
        context::registration onEnd = bounded->onDone([wait] {
            std::lock_guard lock(wait->mu);
            wait->ended = true;
            wait->changed.notify_all();
        });
        std::unique_lock lock(wait->mu);
        wait->changed.wait(lock, [&] { return wait->found || wait->ended; });
        found = wait->found;
    }
    // Without waiting: an observer call already under way only marks a state nobody reads.
    h.thread()->post([core, token = *token] { core->network()->removeObserver(token); });
    return found;
}

std::string_view routeName(const p2p::blockingStream& stream) {
    return stream.remoteAddress().isRelayed() ? relayRouteName : directRouteName;
}

std::string_view routeName(const peerStream& stream) {
    return stream.connection().remoteAddress.isRelayed() ? relayRouteName : directRouteName;
}

}  // namespace moravine
