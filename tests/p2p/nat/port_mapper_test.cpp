/*
 * Tests the port mapper's life from start to close: finding a gateway, mapping the listen ports,
 * renewing, publishing external addresses and removing the mappings. Two tests use the real
 * discovery in a network namespace that has only loopback. The others replace options.discover,
 * either to count searches or to hand out a recording gateway whose log the test shares. The
 * mapper works in the background, so the tests wait on waitSettled or on the log before checking,
 * and guard what both sides touch with a mutex or an atomic.
 */
#include "p2p/nat/port_mapper.hpp"

#include "p2p/nat/errors.hpp"
#include "tests/netns/netns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace p2p::nat {
namespace {

using namespace std::chrono_literals;
// An upper bound for waits that normally end much sooner; reaching it fails the test instead of
// hanging it.
constexpr auto safetyTimeout = 20s;

std::vector<multiaddr> listenAddresses() {
    return {multiaddr::fromString("/ip4/0.0.0.0/tcp/4001").value(),
            multiaddr::fromString("/ip4/0.0.0.0/udp/4001/quic-v1").value()};
}

TEST(PortMapper, GivesUpQuietlyWithoutAGateway) {
    std::string why;
    if (!testing::netns::available(why)) GTEST_SKIP() << why;
    // A namespace with nothing but loopback: no default router to ask, no network to search.
    testing::netns::bareNamespace ns;
    ASSERT_TRUE(ns.ok());
    std::atomic<int> changes{0};
    portMapperOptions options;
    // The shortest search miniupnpc makes: nothing is there to answer anyway.
    options.discoveryTimeout = 1000ms;
    // Only the start runs inside the namespace; the waiting and the checks happen outside it. The
    // callback refers to changes, which is declared earlier and so outlives the mapper.
    auto mapper = testing::netns::runIn(ns.name(), [&] {
        return portMapper::start(
            listenAddresses(), [&](const std::vector<multiaddr>&) { ++changes; }, options);
    });
    ASSERT_TRUE(mapper->waitSettled(safetyTimeout));
    EXPECT_EQ(mapper->gatewayName(), "");
    EXPECT_TRUE(mapper->externalAddresses().empty());
    mapper->close();
    // Read after close, so it also shows that shutting down a mapper that found nothing publishes
    // no empty list.
    EXPECT_EQ(changes.load(), 0);
}

TEST(PortMapper, DiscoveryFindsNoGatewayInAnEmptyNamespace) {
    std::string why;
    if (!testing::netns::available(why)) GTEST_SKIP() << why;
    testing::netns::bareNamespace ns;
    ASSERT_TRUE(ns.ok());
    auto found = testing::netns::runIn(ns.name(), [] { return discoverGateway(500ms); });
    // This has to stop the test on failure, since error() below means something only when no
    // gateway was returned.
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), errc::noGateway);
}

TEST(PortMapper, NoMappableAddressesSettlesWithoutLookingForAGateway) {
    std::atomic<int> searches{0};
    portMapperOptions options;
    options.discover = [&](std::chrono::milliseconds) -> result<std::unique_ptr<gateway>> {
        ++searches;
        return make_error_code(errc::noGateway);
    };
    auto mapper = portMapper::start({multiaddr::fromString("/ip4/127.0.0.1/tcp/4001").value()}, {}, options);
    ASSERT_TRUE(mapper->waitSettled(safetyTimeout));
    mapper->close();
    EXPECT_EQ(searches.load(), 0);
}

// A gateway that records what it is asked, standing in for a router: the mapper's rounds,
// renewals and removals are what is under test here, not a gateway protocol.
struct recordingGateway final : gateway {
    // Shared between the test and the gateway, because the mapper takes ownership of the gateway
    // itself. The test can therefore still read the calls after the mapper has let the gateway go.
    struct log {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> calls;
        // Nothing here changes this once the log exists, so addMapping reads it without taking the
        // lock.
        bool refuseUdp = true;
        void add(std::string call) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
            changed.notify_all();
        }
        size_t count(const std::string& call) {
            std::lock_guard lock(mutex);
            return std::count(calls.begin(), calls.end(), call);
        }
        // Counts calls from the start of the log, so one made before the wait began is not missed.
        // Returns false if fewer than n have arrived when the timeout runs out.
        bool waitFor(const std::string& call, size_t n) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, safetyTimeout, [&] {
                return std::count(calls.begin(), calls.end(), call) >= std::ptrdiff_t(n);
            });
        }
    };
    explicit recordingGateway(std::shared_ptr<log> l) : log_(std::move(l)) {}
    std::string_view name() const override { return "recording"; }
    result<asio::ip::address_v4> externalAddress() override {
        return asio::ip::make_address_v4("203.0.113.9");
    }
    result<grantedMapping> addMapping(protocol proto, uint16_t internalPort, std::chrono::seconds) override {
        // Logged before the refusal below, so refused requests count as attempts too.
        log_->add((proto == protocol::tcp ? "add tcp " : "add udp ") + std::to_string(internalPort));
        if (proto == protocol::udp && log_->refuseUdp) return make_error_code(errc::requestFailed);
        // Two seconds of lifetime: renewed after one.
        return grantedMapping{static_cast<uint16_t>(internalPort + 1000), 2s};
    }
    void deleteMapping(protocol proto, uint16_t internalPort, uint16_t externalPort) override {
        log_->add((proto == protocol::tcp ? "delete tcp " : "delete udp ") + std::to_string(internalPort) +
                  " " + std::to_string(externalPort));
    }
    std::shared_ptr<log> log_;
};

TEST(PortMapper, MapsRenewsAndRemovesAtClose) {
    auto calls = std::make_shared<recordingGateway::log>();
    portMapperOptions options;
    // Captures the log by value, so it stays alive for as long as the mapper may call this.
    options.discover = [calls](std::chrono::milliseconds) -> result<std::unique_ptr<gateway>> {
        return std::unique_ptr<gateway>(std::make_unique<recordingGateway>(calls));
    };
    struct published {
        std::mutex mutex;
        std::vector<std::vector<multiaddr>> lists;
    } heard;
    auto mapper = portMapper::start(
        listenAddresses(),
        [&](const std::vector<multiaddr>& addresses) {
            std::lock_guard lock(heard.mutex);
            heard.lists.push_back(addresses);
        },
        options);
    ASSERT_TRUE(mapper->waitSettled(safetyTimeout));
    EXPECT_EQ(mapper->gatewayName(), "recording");
    // The TCP mapping is renewed halfway through its lifetime; the refused UDP one waits
    // for its retry, minutes away.
    ASSERT_TRUE(calls->waitFor("add tcp 4001", 2));
    // By now TCP has been asked for twice. A second UDP request would mean the refusal was retried
    // on the renewal's schedule.
    EXPECT_EQ(calls->count("add udp 4001"), 1u);
    const auto expected = std::vector<multiaddr>{multiaddr::fromString("/ip4/203.0.113.9/tcp/5001").value()};
    EXPECT_EQ(mapper->externalAddresses(), expected);
    mapper->close();
    // Checked without waiting: close has to finish the removals before it returns. The UDP mapping
    // was never granted, so there is nothing to delete for it.
    EXPECT_EQ(calls->count("delete tcp 4001 5001"), 1u);
    EXPECT_EQ(calls->count("delete udp 4001 5001"), 0u);
    EXPECT_TRUE(mapper->externalAddresses().empty());
    // One change heard: the renewal granted the same again, which is no change.
    std::lock_guard lock(heard.mutex);
    // The list also stays at one after close: externalAddresses is emptied, but the callback is
    // not told.
    ASSERT_EQ(heard.lists.size(), 1u);
    EXPECT_EQ(heard.lists[0], expected);
}

TEST(PortMapper, ClosingDuringDiscoveryNeitherWaitsNorMaps) {
    struct gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    // Held by shared pointer because the discovery function is still blocked on it when close
    // returns.
    auto discoveryGate = std::make_shared<gate>();
    auto calls = std::make_shared<recordingGateway::log>();
    portMapperOptions options;
    // A gateway that answers only after the mapper was closed.
    options.discover = [discoveryGate, calls](std::chrono::milliseconds) -> result<std::unique_ptr<gateway>> {
        std::unique_lock lock(discoveryGate->mutex);
        // The condition is tested before sleeping, so opening the gate before discovery gets here
        // is not missed.
        discoveryGate->changed.wait(lock, [&] { return discoveryGate->open; });
        return std::unique_ptr<gateway>(std::make_unique<recordingGateway>(calls));
    };
    auto mapper = portMapper::start(listenAddresses(), {}, options);
    // The gate opens only after this returns, so a close that waited for discovery would hang
    // here.
    mapper->close();
    EXPECT_FALSE(mapper->settled());
    {
        std::lock_guard lock(discoveryGate->mutex);
        discoveryGate->open = true;
        discoveryGate->changed.notify_all();
    }
    ASSERT_TRUE(mapper->waitSettled(safetyTimeout));
    // The gateway arrives after the close and is dropped, so its name is never taken over.
    EXPECT_EQ(mapper->gatewayName(), "");
    EXPECT_TRUE(mapper->externalAddresses().empty());
    std::lock_guard lock(calls->mutex);
    // Neither an add nor a delete was sent. The vector is read directly, so the test takes the
    // log's lock itself; count would lock it again.
    EXPECT_TRUE(calls->calls.empty());
}

}  // namespace
}  // namespace p2p::nat
