#pragma once
// Real hosts on 127.0.0.1 with the relay client and, when asked, the relay service; plus
// blocking helpers that speak relay messages on a stream, for playing a misbehaving peer.

#include "p2p/blocking/host.hpp"
#include "p2p/blocking/relay_host.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include "p2p/encoding/varint.hpp"
#include "p2p/muxer/yamux/muxer.hpp"
#include "p2p/security/noise/transport.hpp"
#include "p2p/security/tls/tls_transport.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

#include <chrono>
#include <optional>

namespace p2p::relay::testing {

using namespace std::chrono_literals;

// Safety net for waits that should end far sooner; never a synchronisation device.
inline constexpr auto safetyTimeout = 20s;

struct node {
    std::shared_ptr<host> h;
    upgraderPtr up;
    std::shared_ptr<relayClient> client;
    std::shared_ptr<relayService> service;

    const peerId& id() const { return h->id(); }
    // The loopback listen address.
    multiaddr address() const;
    // address() with /p2p/<id>.
    multiaddr fullAddress() const;
    // <this relay's full address>/p2p-circuit/p2p/<target>.
    multiaddr circuitTo(const peerId& target) const;
};

struct nodeOptions {
    bool client = true;
    std::optional<serviceOptions> service;
};

// A started host listening on 127.0.0.1 (TCP, TLS and Noise, yamux), with what `options` asks.
inline node makeNode(nodeOptions options = {});
inline node makeRelay(serviceOptions options = {}) {
    return makeNode({true, options});
}

// Reserves on `relay` from `n` and returns the result.
inline boost::system::result<reservation> reserveOn(node& n, const node& relay);

template <class T>
awaitable<T> runNow(std::function<T()> fn) {
    co_return fn();
}

// Runs `fn` on the host's network thread and returns its result.
template <class T>
T onNetwork(host& h, std::function<T()> fn) {
    return h.thread()->call<T>([fn] { return runNow<T>(fn); }, T{});
}

// Waits (polling on the network thread) until `condition` holds; false after safetyTimeout.
inline bool eventually(host& h, std::function<bool()> condition);

// Writes one length-prefixed relay message; reads one (empty optional on failure).
inline error_code writeFrame(blockingStream& s, const std::vector<uint8_t>& frame);
inline std::optional<std::vector<uint8_t>> readFrame(blockingStream& s);
inline std::optional<hopMessage> readHop(blockingStream& s);
inline std::optional<stopMessage> readStop(blockingStream& s);

inline hopMessage hopOf(hopType type);
inline stopMessage stopOf(stopType type);

// Bytes that differ for every offset and seed.
inline std::vector<uint8_t> pattern(size_t size, uint8_t seed);

inline multiaddr node::address() const {
    for (const auto& a : h->listenAddresses())
        if (a.isLoopback()) return a;
    ADD_FAILURE() << "no loopback listen address";
    return {};
}

inline multiaddr node::fullAddress() const {
    return address().encapsulate(multiaddr::fromString("/p2p/" + id().toString()).value());
}

inline multiaddr node::circuitTo(const peerId& target) const {
    return fullAddress().encapsulate(multiaddr::fromString("/p2p-circuit/p2p/" + target.toString()).value());
}

inline node makeNode(nodeOptions options) {
    auto key = privateKey::generateEd25519().value();
    std::vector<std::shared_ptr<securityTransport>> security{tls::tlsTransport::create(key).value(),
                                                             noise::noiseTransport::create(key).value()};
    std::vector<std::shared_ptr<muxerFactory>> muxers{std::make_shared<yamux::muxer>()};
    node n;
    n.up = std::make_shared<upgrader>(key.peerId(), std::move(security), std::move(muxers));
    auto net = networkThread::start();
    auto core = basicHost::create(net->getExecutor(), key, hostConfig{});
    core->addTransport(std::make_shared<tcp::tcpTransport>(net->getExecutor(), n.up));
    n.h = std::make_shared<host>(net, core);
    EXPECT_FALSE(n.h->listen({multiaddr::fromString("/ip4/127.0.0.1/tcp/0").value()}));
    if (options.client) n.client = enableClient(*n.h, n.up);
    if (options.service) n.service = enableService(*n.h, *options.service);
    return n;
}

inline boost::system::result<reservation> reserveOn(node& n, const node& relay) {
    return reserve(*n.h, n.client, relay.id(), {relay.address()}, safetyTimeout);
}

inline awaitable<bool> pollUntil(std::function<bool()> condition) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + safetyTimeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        timer.expires_after(5ms);
        co_await timer.async_wait(useAwaitable);
    }
    co_return true;
}

inline bool eventually(host& h, std::function<bool()> condition) {
    return h.thread()->call<bool>([condition] { return pollUntil(condition); }, false);
}

inline error_code writeFrame(blockingStream& s, const std::vector<uint8_t>& frame) {
    return s.write(frame);
}

inline std::optional<std::vector<uint8_t>> readFrame(blockingStream& s) {
    std::vector<uint8_t> prefix;
    decodedVarint length;
    while (true) {
        uint8_t b = 0;
        auto [n, ec] = s.read(std::span(&b, 1));
        if (n == 0 || (ec && n == 0)) return std::nullopt;
        prefix.push_back(b);
        auto st = decodeVarint(prefix, length);
        if (st == varintStatus::ok) break;
        if (st == varintStatus::malformed) return std::nullopt;
    }
    std::vector<uint8_t> body(length.value);
    size_t got = 0;
    while (got < body.size()) {
        auto [n, ec] = s.read(std::span(body.data() + got, body.size() - got));
        got += n;
        if (ec && got < body.size()) return std::nullopt;
    }
    return body;
}

inline std::optional<hopMessage> readHop(blockingStream& s) {
    auto body = readFrame(s);
    if (!body) return std::nullopt;
    auto m = decodeHopMessage(*body);
    if (!m) return std::nullopt;
    return *m;
}

inline std::optional<stopMessage> readStop(blockingStream& s) {
    auto body = readFrame(s);
    if (!body) return std::nullopt;
    auto m = decodeStopMessage(*body);
    if (!m) return std::nullopt;
    return *m;
}

inline hopMessage hopOf(hopType type) {
    hopMessage m;
    m.type = type;
    return m;
}

inline stopMessage stopOf(stopType type) {
    stopMessage m;
    m.type = type;
    return m;
}

inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 131 + i / 251 + seed) & 0xff);
    return out;
}

}  // namespace p2p::relay::testing
