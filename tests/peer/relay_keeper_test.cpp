// The relay keeper against a real relay host on 127.0.0.1: renewals before a short
// reservation lapses, reconnection with growing pauses while the relay is down, and a stop()
// that does not wait for a hung attempt. While the relay is down, a plain TCP listener takes
// its port and counts the keeper's dials.

#include "src/peer/relay_keeper.hpp"

#include "p2p/blocking/host_builder.hpp"
#include "tests/p2p/protocol/relay/relay_fixture.hpp"
#include "tests/peer/peer_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace moravine {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using p2p::testing::safetyTimeout;
using tcp = boost::asio::ip::tcp;

// A relay with the given identity on 127.0.0.1:`port` (0: any), so a test can restart it in
// place; TCP only.
std::shared_ptr<p2p::host> startRelay(const p2p::privateKey& key, uint16_t port, std::chrono::seconds ttl) {
    p2p::hostOptions options(key);
    options.listenAddresses = {
        p2p::multiaddr::fromString("/ip4/127.0.0.1/tcp/" + std::to_string(port)).value()};
    options.enableQuic = false;
    p2p::relay::serviceOptions service;
    service.limits.reservationTtl = ttl;
    options.relayService = service;
    return p2p::testing::makeHost(std::move(options));
}

// A host on 127.0.0.1 with the relay client and nothing that could add a direct connection
// beside a relayed one.
std::shared_ptr<p2p::host> makeClientHost() {
    p2p::hostOptions options(p2p::privateKey::generateEd25519().value());
    options.listenAddresses = {p2p::testing::loopbackTcp()};
    options.enableQuic = false;
    options.enableRelayClient = true;
    return p2p::testing::makeHost(std::move(options));
}

p2p::multiaddr loopbackAddress(p2p::host& h) {
    auto addresses = testing::loopbackAddresses(h);
    EXPECT_FALSE(addresses.empty());
    return addresses.empty() ? p2p::multiaddr() : addresses.front();
}

std::string fullAddress(p2p::host& relay) {
    return loopbackAddress(relay).toString() + "/p2p/" + relay.id().toString();
}

uint16_t tcpPort(p2p::host& h) {
    return loopbackAddress(h).port(p2p::multiaddr::protocol::tcp).value_or(0);
}

// The reservation `h`'s relay client holds with `relay` right now.
std::optional<p2p::relay::reservation> reservationOn(p2p::host& h, const p2p::peerId& relay) {
    auto client = h.relayClient();
    return p2p::relay::testing::onNetwork<std::optional<p2p::relay::reservation>>(
        h, [client, relay] { return client->reservationWith(relay); });
}

// Dials `target` through the relay as a third peer would, and pings it over that connection.
void expectReachableThrough(p2p::host& caller, const std::string& relayAddress, p2p::host& target) {
    auto circuit = relayCircuitAddress(relayAddress, target.id());
    ASSERT_TRUE(circuit) << circuit.err().text();
    auto ec = caller.connect(target.id(), {*circuit}, safetyTimeout);
    ASSERT_FALSE(ec) << ec.message();
    auto connections = caller.connectionsToPeer(target.id());
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0].isRelayed()) << connections[0].remoteAddress.toString();
    auto rtt = caller.ping(target.id());
    EXPECT_TRUE(rtt) << rtt.error().message();
}

// The lines the keeper logs.
class logLines {
public:
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A plain TCP listener on 127.0.0.1 that speaks no libp2p: it notes when each dial arrives and
// then either closes the socket at once (a relay that is not there yet) or holds it without
// sending a byte (a relay that hangs).
class standIn {
public:
    enum class behaviour { closeAtOnce, hold };

    standIn(uint16_t port, behaviour b) : acceptor_(io_), behaviour_(b) {
        tcp::endpoint at(boost::asio::ip::address_v4::loopback(), port);
        acceptor_.open(at.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~standIn() { close(); }

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Stops listening and drops every socket; the port is free on return.
    void close() {
        if (!thread_.joinable()) return;
        io_.stop();
        thread_.join();
        held_.clear();
        acceptor_.close();
    }

    bool waitForDials(size_t n, clock::duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return dials_.size() >= n; });
    }
    std::vector<clock::time_point> dials() const {
        std::lock_guard lock(mutex_);
        return dials_;
    }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            {
                std::lock_guard lock(mutex_);
                dials_.push_back(clock::now());
            }
            changed_.notify_all();
            if (behaviour_ == behaviour::hold) held_.push_back(std::move(socket));
            accept();
        });
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    behaviour behaviour_;
    std::vector<tcp::socket> held_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<clock::time_point> dials_;
    std::thread thread_;
};

TEST(RelayKeeperRenewalDelay, ThreeQuartersOfWhatIsLeftWithinTheBounds) {
    relayKeeperOptions options;
    options.minRenewDelay = 10s;
    options.maxRenewDelay = 45min;
    struct case_t {
        std::string name;
        std::chrono::system_clock::duration left;
        clock::duration expected;
    };
    const case_t cases[] = {
        {"forty minutes left", 40min, 30min},
        {"the relay's full hour", 1h, 45min},
        {"a relay clock a day ahead", 25h, 45min},
        {"a short grant", 8s, 10s},
        {"already past (a relay clock behind ours)", -5min, 10s},
        {"an expiry at the end of time", std::chrono::system_clock::duration::max(), 45min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renewalDelay(c.left, options), c.expected);
    }
}

TEST(RelayKeeper, RenewsAShortReservationBeforeItLapses) {
    constexpr auto ttl = 3s;
    auto relay = startRelay(p2p::privateKey::generateEd25519().value(), 0, ttl);
    auto kept = makeClientHost();
    auto caller = makeClientHost();
    ASSERT_TRUE(relay && kept && caller);
    const std::string relayAddress = fullAddress(*relay);

    auto connected = connectRelay(context::background(), *kept, relayAddress, true);
    ASSERT_TRUE(connected) << connected.err().text();
    auto first = reservationOn(*kept, relay->id());
    ASSERT_TRUE(first);
    // The relay granted the short lifetime, not its usual hour.
    ASSERT_LE(first->expire, std::chrono::system_clock::now() + ttl);

    logLines log;
    relayKeeperOptions options;
    options.minRenewDelay = 200ms;
    options.log = log.sink();
    auto keeper = relayKeeper::start(kept, *connected, options);

    // Watch the client's record until it changes: it must move on, never lapse first.
    auto client = kept->relayClient();
    const auto relayId = relay->id();
    const auto firstExpire = first->expire;
    std::atomic<bool> lapsed = false;
    ASSERT_TRUE(p2p::relay::testing::eventually(*kept, [&] {
        auto now = client->reservationWith(relayId);
        if (!now) lapsed = true;
        return !now || now->expire > firstExpire;
    }));
    EXPECT_FALSE(lapsed);
    EXPECT_LT(std::chrono::system_clock::now(), firstExpire);

    // The relay counts its hour (here 3 s) from the request on its own steady clock; the
    // expiry it announced is that moment rounded down to a second, so one second more is
    // past the end of the first grant. Only the passing of time can show this.
    std::this_thread::sleep_until(firstExpire + 1s + 100ms);
    auto later = reservationOn(*kept, relayId);
    ASSERT_TRUE(later);
    EXPECT_GT(later->expire, firstExpire);
    ASSERT_NO_FATAL_FAILURE(expectReachableThrough(*caller, relayAddress, *kept));

    keeper->stop();
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(RelayKeeper, ComesBackWithGrowingPausesAfterTheRelayRestarts) {
    // The relay grants its usual hour: only the lost connection can bring the keeper back.
    const auto relayKey = p2p::privateKey::generateEd25519().value();
    auto relay = startRelay(relayKey, 0, 1h);
    auto kept = makeClientHost();
    auto caller = makeClientHost();
    ASSERT_TRUE(relay && kept && caller);
    const std::string relayAddress = fullAddress(*relay);
    const uint16_t port = tcpPort(*relay);
    const auto relayId = relay->id();

    auto connected = connectRelay(context::background(), *kept, relayAddress, true);
    ASSERT_TRUE(connected) << connected.err().text();
    logLines log;
    relayKeeperOptions options;
    options.firstRetryDelay = 500ms;
    options.log = log.sink();
    auto keeper = relayKeeper::start(kept, *connected, options);

    relay->close();
    relay.reset();
    std::optional<standIn> down(std::in_place, port, standIn::behaviour::closeAtOnce);
    ASSERT_TRUE(down->waitForDials(3, safetyTimeout));
    auto dials = down->dials();
    down.reset();

    // Pauses of 0.4-0.5 s, then 0.8-1 s, then 1.6-2 s, each after the failed attempt
    // before it: the first dial seen here is the immediate one or a retry. A busy machine
    // can only lengthen a pause (timers never fire early), so only the shortest each may be
    // is checked; a pause that did not grow would be 0.5 s at most on an idle machine. The
    // slack is for the listener thread noting a dial later than it arrived.
    const auto first = dials[1] - dials[0];
    const auto second = dials[2] - dials[1];
    constexpr auto slack = 50ms;
    EXPECT_GE(first, 400ms - slack);
    EXPECT_GE(second, 800ms - slack);

    relay = startRelay(relayKey, port, 1h);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(p2p::relay::testing::eventually(*kept, [client = kept->relayClient(), relayId] {
        return client->reservationWith(relayId).has_value();
    }));
    ASSERT_NO_FATAL_FAILURE(expectReachableThrough(*caller, relayAddress, *kept));

    keeper->stop();
    // One line for the whole streak of failures; nothing for the recovery.
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("relay reservation renewal failed: connect relay: ")) << lines[0];
}

TEST(RelayKeeper, StopDoesNotWaitForAnAttemptThatHangs) {
    standIn hung(0, standIn::behaviour::hold);
    auto kept = makeClientHost();
    ASSERT_TRUE(kept);
    addrInfo relay{p2p::privateKey::generateEd25519().value().peerId(),
                   {p2p::multiaddr::fromString("/ip4/127.0.0.1/tcp/" + std::to_string(hung.port())).value()}};

    logLines log;
    relayKeeperOptions options;
    options.log = log.sink();
    // A stop() that waited for the attempt would take all of this; a prompt one, moments.
    options.attemptTimeout = 20s;
    // No reservation yet: the keeper dials at once, and the dial hangs in the handshake.
    auto keeper = relayKeeper::start(kept, relay, options);
    ASSERT_TRUE(hung.waitForDials(1, safetyTimeout));

    auto before = clock::now();
    keeper->stop();
    EXPECT_LT(clock::now() - before, options.attemptTimeout / 2) << "stop() waited for the attempt";
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(RelayKeeper, StopIsPromptAndQuietAfterTheHostClosed) {
    standIn hung(0, standIn::behaviour::hold);
    auto kept = makeClientHost();
    ASSERT_TRUE(kept);
    addrInfo relay{p2p::privateKey::generateEd25519().value().peerId(),
                   {p2p::multiaddr::fromString("/ip4/127.0.0.1/tcp/" + std::to_string(hung.port())).value()}};

    logLines log;
    relayKeeperOptions options;
    options.log = log.sink();
    options.attemptTimeout = 20s;
    auto keeper = relayKeeper::start(kept, relay, options);
    ASSERT_TRUE(hung.waitForDials(1, safetyTimeout));

    kept->close();
    auto before = clock::now();
    keeper.reset();
    // Not the wait for the attempt in flight: that would take its whole timeout.
    EXPECT_LT(clock::now() - before, options.attemptTimeout / 2);
    // Closing is not a failure to report.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

}  // namespace
}  // namespace moravine
