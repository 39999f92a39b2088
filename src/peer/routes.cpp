#include "src/peer/routes.hpp"

#include "p2p/protocol/relay/relay_host.hpp"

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

bool waitForDirectConnection(const contextPtr& ctx, p2p::host& h, const p2p::peerId& peer,
                             std::chrono::steady_clock::duration limit) {
    if (hasDirectConnection(h, peer)) return true;
    contextPtr bounded = context::withTimeout(ctx, limit);
    while (!bounded->waitFor(directConnectionPollInterval)) {
        if (hasDirectConnection(h, peer)) return true;
    }
    return hasDirectConnection(h, peer);
}

std::string_view routeName(const p2p::blockingStream& stream) {
    return stream.remoteAddress().isRelayed() ? relayRouteName : directRouteName;
}

std::string_view routeName(const peerStream& stream) {
    return stream.connection().remoteAddress.isRelayed() ? relayRouteName : directRouteName;
}

}  // namespace moravine
