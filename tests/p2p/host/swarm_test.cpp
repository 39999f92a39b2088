/*
 * Connects pairs of hosts and checks the swarm's dialing limits and its connection events. Work on
 * the swarm object itself is sent to the host's thread with thread()->call, while connect and the
 * connection queries are called straight from the test. Dials carry safetyTimeout, so one that
 * hangs ends as an error.
 */
#include "p2p/host/swarm.hpp"

#include "p2p/host/errors.hpp"
#include "tests/p2p/blocking/host_fixture.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

using namespace p2p::testing;

struct dialOutcome {
    error_code ec;
    uint64_t connections = 0;  // to the peer, after the dial
};

// The last argument of asyncConnect forces a new dial even when the peer is already connected. The
// parameters are taken by value, so they live in the coroutine frame across the suspension.
awaitable<dialOutcome> dialAgain(std::shared_ptr<swarm> s, peerId peer, std::vector<multiaddr> addresses) {
    auto [ec, conn] = co_await s->asyncConnect(peer, std::move(addresses), safetyTimeout, true);
    co_return dialOutcome{ec, s->connectionsToPeer(peer).size()};
}

TEST(Swarm, ForcedDialsAddConnectionsUpToThePerPeerLimit) {
    auto options = testOptions();
    // Only the dialing host gets this limit, so the third dial is refused on its own side.
    options.config.swarm.maxConnectionsPerPeer = 2;
    auto a = makeHost(std::move(options));
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    auto s = a->core()->network();
    auto addresses = b->listenAddresses();
    std::vector<dialOutcome> outcomes;
    for (int i = 0; i < 3; ++i)
        outcomes.push_back(a->thread()->call<dialOutcome>(
            [s, peer = b->id(), addresses] { return dialAgain(s, peer, addresses); },
            dialOutcome{make_error_code(hostErrc::closed)}));
    EXPECT_FALSE(outcomes[0].ec);
    EXPECT_EQ(outcomes[0].connections, 1u);
    EXPECT_FALSE(outcomes[1].ec);
    EXPECT_EQ(outcomes[1].connections, 2u);
    EXPECT_EQ(outcomes[2].ec, hostErrc::connectionLimit);
    EXPECT_EQ(outcomes[2].connections, 2u);
    // A plain connect finds the open ones.
    EXPECT_FALSE(a->connect(b->id(), addresses, safetyTimeout));
    EXPECT_EQ(a->connectionsToPeer(b->id()).size(), 2u);
}

TEST(Swarm, ObserversHearOfOpenedAndClosedConnections) {
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    struct log {
        std::mutex mutex;
        std::vector<std::pair<connectionEvent, uint64_t>> events;
    };
    auto events = std::make_shared<log>();
    counter heard;
    auto s = a->core()->network();
    a->thread()->call<bool>(
        [s, events, &heard] {
            // The captures go in as parameters: a coroutine copies its parameters into its frame,
            // whereas captures live in the lambda object, which may be gone when the coroutine
            // resumes.
            return [](std::shared_ptr<swarm> sw, std::shared_ptr<log> l, counter* n) -> awaitable<bool> {
                sw->addObserver([l, n](connectionEvent e, const connectionInfo& info, const connectionPtr&) {
                    // The event is stored before the counter goes up, so once waitFor(2) returns
                    // both entries are in the log.
                    std::lock_guard lock(l->mutex);
                    l->events.emplace_back(e, info.id);
                    n->add();
                });
                co_return true;
            }(s, events, &heard);
        },
        false);
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    // The id is read while the connection is open, since a closed one is no longer listed.
    auto id = a->connectionsToPeer(b->id()).at(0).id;
    // The remote closing is noticed as well as our own closing.
    b->closeConnection(b->connectionsToPeer(a->id()).at(0).id);
    ASSERT_TRUE(heard.waitFor(2));
    std::lock_guard lock(events->mutex);
    ASSERT_EQ(events->events.size(), 2u);
    EXPECT_EQ(events->events[0], std::pair(connectionEvent::opened, id));
    EXPECT_EQ(events->events[1], std::pair(connectionEvent::closed, id));
    EXPECT_TRUE(a->connectionsToPeer(b->id()).empty());
}

TEST(Swarm, DialsAtMostTheConfiguredNumberOfAddresses) {
    auto options = testOptions();
    options.config.swarm.maxDialAddresses = 1;
    auto a = makeHost(std::move(options));
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    // The first address leads nowhere (a closed port on loopback); the good one is never tried.
    auto dead = multiaddr::fromString("/ip4/127.0.0.1/tcp/1").value();
    // With a limit of one, only the first address counts, so its refusal is the final result; with
    // the order reversed below, the same two addresses succeed.
    auto ec = a->connect(b->id(), {dead, b->listenAddresses().at(0)}, safetyTimeout);
    EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
    EXPECT_FALSE(a->connect(b->id(), {b->listenAddresses().at(0), dead}, safetyTimeout));
}

}  // namespace
}  // namespace p2p
