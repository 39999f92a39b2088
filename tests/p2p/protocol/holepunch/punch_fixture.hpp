#pragma once
// Hosts for the hole punching tests: TCP and QUIC listening, TLS and Noise, yamux, identify,
// and the hole punching service, built inside the calling thread's network namespace (see
// tests/netns/netns.hpp: a host built inside runIn() lives in that namespace).
//
// Until the circuit relay client lands, a relayed connection between two such hosts is made
// by spliceProxy: a byte pipe in the relay's place that pairs the two TCP connections it
// accepts and copies between them, with the libp2p upgrade running end to end over it. Each
// side's connection reports a /p2p-circuit remote address, exactly as a relayed one does.

#include "p2p/crypto/private_key.hpp"
#include "p2p/host/host.hpp"
#include "p2p/muxer/yamux/muxer.hpp"
#include "p2p/protocol/holepunch/attach.hpp"
#include "p2p/security/noise/transport.hpp"
#include "p2p/security/tls/tls_transport.hpp"
#include "p2p/transport/quic/transport.hpp"
#include "p2p/transport/tcp/tcp_address.hpp"
#include "p2p/transport/tcp/tcp_connection.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace p2p::testing {

using namespace std::chrono_literals;

// Safety net for waits that should end far sooner; never a synchronisation device.
inline constexpr auto punchSafetyTimeout = 30s;

// Outcomes of one host's hole punches, collected from the network thread.
class outcomeLog {
public:
    void add(const holepunch::outcome& o) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(o);
        changed_.notify_all();
    }
    // The first outcome (waiting for it); nullopt after the safety timeout.
    std::optional<holepunch::outcome> first(std::chrono::steady_clock::duration limit = punchSafetyTimeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !outcomes_.empty(); })) return std::nullopt;
        return outcomes_.front();
    }
    // The first `n` outcomes, once there are that many (fewer after the safety timeout).
    std::vector<holepunch::outcome> atLeast(size_t n,
                                            std::chrono::steady_clock::duration limit = punchSafetyTimeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return outcomes_.size() >= n; });
        return outcomes_;
    }
    std::vector<holepunch::outcome> all() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<holepunch::outcome> outcomes_;
};

struct punchHost {
    std::shared_ptr<host> h;
    upgraderPtr up;
    std::shared_ptr<holepunch::service> service;  // null when hole punching is off
    std::shared_ptr<outcomeLog> outcomes = std::make_shared<outcomeLog>();

    const peerId& id() const { return h->id(); }
    std::shared_ptr<basicHost> core() const { return h->core(); }

    template <class T>
    T onNetwork(std::function<T()> fn, T aborted = T{}) const {
        return h->thread()->call<T>([fn = std::move(fn)]() -> awaitable<T> { co_return fn(); }, aborted);
    }
    bool hasDirectConnection(const peerId& peer) const {
        for (const auto& c : h->connectionsToPeer(peer))
            if (!c.isRelayed()) return true;
        return false;
    }
    size_t relayedConnections(const peerId& peer) const {
        size_t n = 0;
        for (const auto& c : h->connectionsToPeer(peer)) n += c.isRelayed() ? 1 : 0;
        return n;
    }
};

struct punchHostOptions {
    std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"};
    bool holePunching = true;
    holepunch::serviceOptions service;
};

// Our test hosts talk over loopback; outside the namespace tests they may offer it.
inline holepunch::serviceOptions loopbackServiceOptions() {
    holepunch::serviceOptions options;
    options.acceptOwnAddress = [](const multiaddr& a) { return !a.isRelayed() && a.ipAddress().has_value(); };
    return options;
}

inline punchHost makePunchHost(punchHostOptions options = {}) {
    punchHost out;
    auto key = privateKey::generateEd25519().value();
    std::vector<std::shared_ptr<securityTransport>> security{tls::tlsTransport::create(key).value(),
                                                             noise::noiseTransport::create(key).value()};
    std::vector<std::shared_ptr<muxerFactory>> muxers{std::make_shared<yamux::muxer>()};
    out.up = std::make_shared<upgrader>(key.peerId(), std::move(security), std::move(muxers));
    auto net = networkThread::start();
    hostConfig config;
    config.agentVersion = "holepunch-test/1.0";
    auto core = basicHost::create(net->getExecutor(), key, config);
    auto quic = quic::quicTransport::create(net->getExecutor(), key).value();
    core->addTransport(std::make_shared<tcp::tcpTransport>(net->getExecutor(), out.up));
    core->addTransport(quic);
    out.h = std::make_shared<host>(net, core);
    std::vector<multiaddr> listen;
    for (const auto& text : options.listen) listen.push_back(multiaddr::fromString(text).value());
    auto ec = out.h->listen(listen);
    EXPECT_FALSE(ec) << ec.message();
    if (options.holePunching) {
        auto log = out.outcomes;
        auto up = out.up;
        out.service = out.onNetwork<std::shared_ptr<holepunch::service>>([core, up, quic, log, options] {
            auto s = holepunch::attachService(core, up, quic, options.service);
            s->addObserver([log](const holepunch::outcome& o) { log->add(o); });
            return s;
        });
    }
    return out;
}

// A byte pipe in a relay's place: two listening ports, one for the side the relayed
// connection reaches (B) and one for the side that dials it (A); the n-th connection on one is
// paired with the n-th on the other and bytes are copied between them until either ends.
// Runs on a thread of its own, in the namespace of the thread that built it.
class spliceProxy {
public:
    explicit spliceProxy(const std::string& ip) : listenerSide_(io_), dialerSide_(io_) {
        for (auto* acceptor : {&listenerSide_, &dialerSide_}) {
            asio::ip::tcp::endpoint ep(asio::ip::make_address(ip), 0);
            acceptor->open(ep.protocol());
            acceptor->bind(ep);
            acceptor->listen();
        }
        asio::co_spawn(io_, acceptPairs(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~spliceProxy() {
        io_.stop();
        thread_.join();
    }
    spliceProxy(const spliceProxy&) = delete;
    spliceProxy& operator=(const spliceProxy&) = delete;

    asio::ip::tcp::endpoint listenerEndpoint() const { return listenerSide_.local_endpoint(); }
    asio::ip::tcp::endpoint dialerEndpoint() const { return dialerSide_.local_endpoint(); }

private:
    using socketPtr = std::shared_ptr<asio::ip::tcp::socket>;

    awaitable<void> acceptPairs() {
        while (true) {
            auto [ec1, first] = co_await listenerSide_.async_accept(useAwaitable);
            if (ec1) co_return;
            auto [ec2, second] = co_await dialerSide_.async_accept(useAwaitable);
            if (ec2) co_return;
            auto a = std::make_shared<asio::ip::tcp::socket>(std::move(first));
            auto b = std::make_shared<asio::ip::tcp::socket>(std::move(second));
            asio::co_spawn(io_, copy(a, b), asio::detached);
            asio::co_spawn(io_, copy(b, a), asio::detached);
        }
    }
    static awaitable<void> copy(socketPtr from, socketPtr to) {
        std::vector<uint8_t> buffer(16 * 1024);
        while (true) {
            auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer), useAwaitable);
            if (n > 0) {
                auto [wec, written] =
                    co_await asio::async_write(*to, asio::buffer(buffer.data(), n), useAwaitable);
                if (wec) break;
            }
            if (rec) break;
        }
        error_code ignored;
        to->shutdown(asio::socket_base::shutdown_send, ignored);
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor listenerSide_;
    asio::ip::tcp::acceptor dialerSide_;
    std::thread thread_;
};

// A connection seen through a relay: all of it is the inner connection's, but for the remote
// address, which names the circuit.
class circuitView final : public connection {
public:
    circuitView(connectionPtr inner, multiaddr remote)
        : inner_(std::move(inner)), remote_(std::move(remote)) {}
    const peerId& localPeer() const override { return inner_->localPeer(); }
    const peerId& remotePeer() const override { return inner_->remotePeer(); }
    std::shared_ptr<const publicKey> remotePublicKey() const override { return inner_->remotePublicKey(); }
    multiaddr localAddress() const override { return inner_->localAddress(); }
    multiaddr remoteAddress() const override { return remote_; }
    direction dir() const override { return inner_->dir(); }
    std::string_view securityProtocol() const override { return inner_->securityProtocol(); }
    std::string_view muxerProtocol() const override { return inner_->muxerProtocol(); }
    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncOpenStream() override {
        return inner_->asyncOpenStream();
    }
    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncAcceptStream() override {
        return inner_->asyncAcceptStream();
    }
    void close() override { inner_->close(); }
    bool isClosed() const override { return inner_->isClosed(); }

private:
    connectionPtr inner_;
    multiaddr remote_;
};

// Connects to the proxy and runs the upgrade with the given role; the result is not yet in
// the swarm.
inline awaitable<std::tuple<error_code, connectionPtr>> proxiedConnection(upgraderPtr up,
                                                                          asio::ip::tcp::endpoint proxy,
                                                                          std::optional<peerId> expected) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(proxy, useAwaitable);
    if (ec) co_return std::tuple{ec, connectionPtr()};
    auto local = tcp::toMultiaddr(socket.local_endpoint());
    auto raw = std::make_shared<tcp::tcpConnection>(std::move(socket), local, tcp::toMultiaddr(proxy));
    if (expected) co_return co_await up->asyncUpgradeOutbound(raw, *expected);
    co_return co_await up->asyncUpgradeInbound(raw);
}

// A relayed connection from `dialer` (A) to `listener` (B) through `proxy`: B's side is
// inbound, A's outbound, and both report a /p2p-circuit remote address.
inline bool connectThroughProxy(punchHost& dialer, punchHost& listener, const spliceProxy& proxy) {
    auto relayId = privateKey::generateEd25519().value().peerId();
    auto circuit = [&](const peerId& target) {
        return multiaddr::fromString(tcp::toMultiaddr(proxy.listenerEndpoint()).toString() + "/p2p/" +
                                     relayId.toString() + "/p2p-circuit/p2p/" + target.toString())
            .value();
    };
    using upgraded = std::tuple<error_code, connectionPtr>;
    auto aborted = upgraded{asio::error::operation_aborted, nullptr};
    auto listenerSide = std::async(std::launch::async, [&] {
        return listener.h->thread()->call<upgraded>(
            [up = listener.up, ep = proxy.listenerEndpoint()] {
                return proxiedConnection(up, ep, std::nullopt);
            },
            aborted);
    });
    auto a = dialer.h->thread()->call<upgraded>(
        [up = dialer.up, ep = proxy.dialerEndpoint(), target = listener.id()] {
            return proxiedConnection(up, ep, target);
        },
        aborted);
    auto b = listenerSide.get();
    auto [aec, aconn] = a;
    auto [bec, bconn] = b;
    EXPECT_FALSE(aec) << aec.message();
    EXPECT_FALSE(bec) << bec.message();
    if (aec || bec) return false;
    connectionPtr aView = std::make_shared<circuitView>(aconn, circuit(listener.id()));
    connectionPtr bView = std::make_shared<circuitView>(bconn, circuit(dialer.id()));
    auto added = dialer.onNetwork<error_code>(
        [core = dialer.core(), aView] { return core->network()->addConnection(aView); });
    EXPECT_FALSE(added) << added.message();
    added = listener.onNetwork<error_code>(
        [core = listener.core(), bView] { return core->network()->addConnection(bView); });
    EXPECT_FALSE(added) << added.message();
    return !added;
}

}  // namespace p2p::testing
