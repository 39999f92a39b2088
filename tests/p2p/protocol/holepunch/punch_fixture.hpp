#pragma once
// Hosts for the hole punching tests: TCP and QUIC listening, TLS and Noise, yamux, identify,
// the circuit relay v2 client (and the service, for a relay), and the hole punching service,
// built inside the calling thread's network namespace (see tests/netns/netns.hpp: a host
// built inside runIn() lives in that namespace).

#include "p2p/blocking/host.hpp"
#include "p2p/blocking/relay_host.hpp"
#include "p2p/crypto/private_key.hpp"
#include "p2p/muxer/yamux/muxer.hpp"
#include "p2p/protocol/holepunch/attach.hpp"
#include "p2p/security/noise/transport.hpp"
#include "p2p/security/tls/tls_transport.hpp"
#include "p2p/transport/quic/transport.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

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
    std::shared_ptr<relay::relayClient> relayClient;
    std::shared_ptr<relay::relayService> relayService;  // for the relay only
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
    // Waits until a direct connection to `peer` is open: true at once if one is, else when
    // the swarm reports one; false after `limit`. The outcome a hole punch reports is no
    // such signal for both sides: either may report before the other has its end of the
    // connection in its swarm.
    bool waitForDirectConnection(const peerId& peer,
                                 std::chrono::steady_clock::duration limit = punchSafetyTimeout) const {
        struct flag {
            std::mutex mutex;
            std::condition_variable changed;
            bool set = false;
        };
        auto seen = std::make_shared<flag>();
        auto note = [seen] {
            std::lock_guard lock(seen->mutex);
            seen->set = true;
            seen->changed.notify_all();
        };
        auto network = core()->network();
        // Looking and subscribing in one step on the network thread: nothing opens between.
        auto token = onNetwork<uint64_t>([network, peer, note] {
            for (const auto& c : network->connectionsToPeer(peer))
                if (!c.isRelayed()) note();
            return network->addObserver(
                [peer, note](connectionEvent event, const connectionInfo& info, const connectionPtr&) {
                    if (event == connectionEvent::opened && info.peer == peer && !info.isRelayed()) note();
                });
        });
        bool found = false;
        {
            std::unique_lock lock(seen->mutex);
            found = seen->changed.wait_for(lock, limit, [&] { return seen->set; });
        }
        onNetwork<bool>([network, token] {
            network->removeObserver(token);
            return true;
        });
        return found;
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
    bool relayService = false;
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
    out.relayClient = relay::enableClient(*out.h, out.up);
    if (options.relayService) out.relayService = relay::enableService(*out.h);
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

// The relay's address for `transport` ("tcp" or "quic-v1") on `ip`, with /p2p/<relay>.
inline multiaddr relayAddress(const punchHost& relay, std::string_view ip, std::string_view transport) {
    for (const auto& a : relay.h->listenAddresses()) {
        bool quic = a.hasProtocol(multiaddrProtocol::quicV1);
        if (a.ipAddress()->to_string() != ip || quic != (transport == "quic-v1")) continue;
        return a.encapsulate(multiaddr::fromString("/p2p/" + relay.id().toString()).value());
    }
    ADD_FAILURE() << "relay has no " << transport << " address on " << ip;
    return {};
}

// A relayed connection from `dialer` (A) to `listener` (B): B reserves a slot on the relay
// at `relayAt`, then A dials B's circuit address through it.
inline bool connectThroughRelay(punchHost& dialer, punchHost& listener, const punchHost& relay,
                                const multiaddr& relayAt) {
    auto reserved =
        relay::reserve(*listener.h, listener.relayClient, relay.id(), {relayAt}, punchSafetyTimeout);
    EXPECT_TRUE(reserved) << reserved.error().message();
    if (!reserved) return false;
    auto circuit =
        relayAt.encapsulate(multiaddr::fromString("/p2p-circuit/p2p/" + listener.id().toString()).value());
    auto ec = dialer.h->connect(listener.id(), {circuit}, punchSafetyTimeout);
    EXPECT_FALSE(ec) << ec.message();
    return !ec && dialer.relayedConnections(listener.id()) == 1;
}

}  // namespace p2p::testing
