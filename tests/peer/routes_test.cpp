/*
 * Exercises how a peer's address is split, extended with a relay circuit and advertised, and how
 * direct and relayed connections are told apart, waited for and closed. The first tests work
 * mainly on address texts; the later ones connect real hosts within the test process. There a
 * relay address goes through connectRelay, a circuit address built from it is dialled, and
 * routeName tells which way a stream runs. The receiving host must hold its reservation on the
 * relay before the other host dials the circuit. Waits for a direct connection that another step
 * must end run in a thread of their own, so the test can open connections or cancel meanwhile.
 */
#include "src/peer/routes.hpp"

#include "p2p/blocking/host_builder.hpp"
#include "p2p/multiaddr/errors.hpp"
#include "src/peer/identity.hpp"
#include "src/peer/relay_mode.hpp"
#include "tests/peer/peer_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace moravine {
namespace {

using namespace testing;
using clock = std::chrono::steady_clock;

// Each call makes a fresh key and keeps only its id, so two ids in one test differ and no host
// stands behind them.
p2p::peerId newPeerId() {
    return p2p::privateKey::generateEd25519().value().peerId();
}

TEST(ParsePeerAddress, SplitsThePeerIdFromTheTransportAddress) {
    const std::string relay = newPeerId().toString();
    const std::string peer = newPeerId().toString();
    struct case_t {
        std::string name;
        std::string text;
        std::string id;
        std::vector<std::string> addresses;
    };
    const case_t cases[] = {
        {"quic", "/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + relay, relay, {"/ip4/1.2.3.4/udp/4001/quic-v1"}},
        {"dns tcp",
         "/dns4/relay.example.com/tcp/4001/p2p/" + relay,
         relay,
         {"/dns4/relay.example.com/tcp/4001"}},
        {"peer only", "/p2p/" + peer, peer, {}},
        {"legacy ipfs name", "/ip4/127.0.0.1/tcp/1/ipfs/" + peer, peer, {"/ip4/127.0.0.1/tcp/1"}},
        {"circuit",
         "/ip4/1.2.3.4/tcp/4001/p2p/" + relay + "/p2p-circuit/p2p/" + peer,
         peer,
         {"/ip4/1.2.3.4/tcp/4001/p2p/" + relay + "/p2p-circuit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parsePeerAddress(c.text);
        ASSERT_TRUE(info) << info.err().text();
        EXPECT_EQ(info->id.toString(), c.id);
        std::vector<std::string> texts;
        for (const auto& a : info->addresses) texts.push_back(a.toString());
        // Comparing the whole lists checks count and order too, so the "peer only" row fails if
        // one empty address comes back in place of none.
        EXPECT_EQ(texts, c.addresses);
    }
}

TEST(ParsePeerAddress, RefusesTextsThatAreNotPeerAddresses) {
    struct case_t {
        std::string name;
        std::string text;
        std::string error;
    };
    // Texts that are no multiaddress keep the parser's own error, while a valid multiaddress that
    // does not end in a peer id gives "invalid p2p multiaddr". In the sctp row the peer id is bad
    // as well, but the unknown protocol stands first and decides the error.
    const case_t cases[] = {
        {"no peer id", "/ip4/1.2.3.4/udp/4001/quic-v1", "invalid p2p multiaddr"},
        {"empty", "", p2p::make_error_code(p2p::multiaddrErrc::empty).message()},
        {"not a multiaddress", "relay.example.com:4001",
         p2p::make_error_code(p2p::multiaddrErrc::invalidSyntax).message()},
        {"unknown protocol", "/ip4/1.2.3.4/sctp/1/p2p/x",
         p2p::make_error_code(p2p::multiaddrErrc::unknownProtocol).message()},
        {"bad peer id", "/ip4/1.2.3.4/tcp/1/p2p/notapeer",
         p2p::make_error_code(p2p::multiaddrErrc::invalidValue).message()},
        {"peer id not last", "/p2p/" + newPeerId().toString() + "/p2p-circuit", "invalid p2p multiaddr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parsePeerAddress(c.text);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.err().text(), c.error);
    }
}

TEST(RelayCircuitAddress, AppendsTheCircuitAndThePeer) {
    // The relay text must already end in the relay's id, because the circuit part is appended to
    // it unchanged.
    const std::string relay = "/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + newPeerId().toString();
    const p2p::peerId peer = newPeerId();
    auto circuit = relayCircuitAddress(relay, peer);
    ASSERT_TRUE(circuit) << circuit.err().text();
    EXPECT_EQ(circuit->toString(), relay + "/p2p-circuit/p2p/" + peer.toString());
    EXPECT_TRUE(circuit->isRelayed());

    // The parser's error comes back without a prefix here, whereas connectRelay puts the failed
    // step in front of its errors.
    auto bad = relayCircuitAddress("not a multiaddress", peer);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.err().text(), p2p::make_error_code(p2p::multiaddrErrc::invalidSyntax).message());
}

TEST(AdvertisedAddresses, OwnAddressesOnceThenTheCircuitAddressLast) {
    const p2p::peerId self = newPeerId();
    const std::string relay = "/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + newPeerId().toString();
    // Each advertised address ends in the advertiser's own id, so that parsePeerAddress can read
    // any of them on its own.
    const std::string suffix = "/p2p/" + self.toString();
    auto address = [](std::string_view text) { return p2p::multiaddr::fromString(text).value(); };

    struct case_t {
        std::string name;
        std::vector<p2p::multiaddr> own;
        std::vector<std::string> expected;
    };
    // The repeated address is not next to its twin: tcp, udp, tcp gives tcp, udp and then the
    // circuit, three entries in all. Comparing neighbours only would miss it. With no own address
    // the circuit is still advertised.
    const case_t cases[] = {
        {"two interfaces",
         {address("/ip4/192.168.1.7/tcp/4100"), address("/ip4/127.0.0.1/tcp/4100")},
         {"/ip4/192.168.1.7/tcp/4100" + suffix, "/ip4/127.0.0.1/tcp/4100" + suffix,
          relay + "/p2p-circuit" + suffix}},
        {"one address twice",
         {address("/ip4/10.0.0.2/tcp/1"), address("/ip4/10.0.0.2/udp/1/quic-v1"),
          address("/ip4/10.0.0.2/tcp/1")},
         {"/ip4/10.0.0.2/tcp/1" + suffix, "/ip4/10.0.0.2/udp/1/quic-v1" + suffix,
          relay + "/p2p-circuit" + suffix}},
        {"no own address", {}, {relay + "/p2p-circuit" + suffix}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = advertisedAddresses(c.own, self, relay);
        ASSERT_TRUE(list) << list.err().text();
        EXPECT_EQ(*list, c.expected);
    }
}

TEST(AdvertisedAddresses, APeerHostAdvertisesEveryInterfaceAddress) {
    tempFolder dir;
    auto h = makePeerHost(dir.path() / "sender.key");
    ASSERT_TRUE(h);
    const std::string relay = "/dns4/relay.example.com/tcp/4001/p2p/" + newPeerId().toString();
    auto list = advertisedAddresses(*h, relay);
    ASSERT_TRUE(list) << list.err().text();
    auto own = h->listenAddresses();
    // Keeps the indexing below in range: one entry for each listen address, plus the circuit.
    ASSERT_EQ(list->size(), own.size() + 1);
    for (size_t i = 0; i < own.size(); ++i) {
        EXPECT_EQ((*list)[i], own[i].toString() + "/p2p/" + h->id().toString());
        // The way back: the receiving side must get this host's id out of each advertised text.
        auto parsed = parsePeerAddress((*list)[i]);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->id, h->id());
    }
    EXPECT_EQ(list->back(), relay + "/p2p-circuit/p2p/" + h->id().toString());
}

TEST(AdvertisedAddresses, ABadRelayAddressIsTheMultiaddressError) {
    tempFolder dir;
    auto h = makePeerHost(dir.path() / "sender.key");
    ASSERT_TRUE(h);
    // 300 is above 255, the largest value of an IPv4 part. The host has listen addresses of its
    // own, yet a bad relay address fails the whole list instead of returning a shorter one.
    auto list = advertisedAddresses(*h, "/ip4/300.1.1.1/tcp/1");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.err().text(), p2p::make_error_code(p2p::multiaddrErrc::invalidValue).message());
}

// Two peer hosts with no connection between them at first, so that each test decides when and from
// which side one opens.
class DirectRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = makePeerHost(dir_.path() / "a.key");
        b_ = makePeerHost(dir_.path() / "b.key");
        // A fatal failure in SetUp keeps the test body from running, so the tests may use both
        // hosts without checking them for null.
        ASSERT_TRUE(a_ && b_);
        // The handler waits for a byte that these tests do not send, so b_ does not close the
        // stream at once while the test looks at its route.
        b_->setStreamHandler(std::string(protocol), [](p2p::blockingStream s) {
            std::array<uint8_t, 1> one{};
            s.read(one);
            s.close();
        });
    }

    static constexpr std::string_view protocol = "/moravine-test/route/1";
    // Declared before the hosts and so destroyed after them, which keeps the folder object alive
    // as long as the hosts whose keys lie in it.
    tempFolder dir_;
    std::shared_ptr<p2p::host> a_;
    std::shared_ptr<p2p::host> b_;
};

TEST_F(DirectRoutes, ADirectConnectionIsSeenNamedAndNeverClosedAsRelayed) {
    // A peer without any connection is a plain false, not an error.
    EXPECT_FALSE(hasDirectConnection(*a_, b_->id()));
    connectLoopback(*a_, *b_);
    EXPECT_TRUE(hasDirectConnection(*a_, b_->id()));
    EXPECT_TRUE(hasDirectConnection(*b_, a_->id()));

    auto raw = a_->newStream(b_->id(), {std::string(protocol)});
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(routeName(*raw), "Direct");
    // The stream is moved into the wrapper, so raw must not be used after this. Both kinds of
    // stream must give the same route name.
    peerStream s(std::move(*raw));
    EXPECT_EQ(routeName(s), "Direct");

    // With no relayed connection to close, the call must leave the direct one alone.
    closeRelayedConnections(*a_, b_->id());
    EXPECT_EQ(a_->connectionsToPeer(b_->id()).size(), 1u);
    EXPECT_TRUE(hasDirectConnection(*a_, b_->id()));
}

TEST_F(DirectRoutes, WaitingReturnsAtOnceWhenADirectConnectionExists) {
    connectLoopback(*a_, *b_);
    // Even an ended context and an hour's limit: the first look decides.
    auto ended = context::withCancel(context::background());
    ended->cancel();
    EXPECT_TRUE(waitForDirectConnection(ended, *a_, b_->id(), std::chrono::hours(1)));
    // The same with a live context. A call that waited would hold the test for up to an hour.
    EXPECT_TRUE(waitForDirectConnection(context::background(), *a_, b_->id(), std::chrono::hours(1)));
}

TEST_F(DirectRoutes, WaitingGivesUpAtTheTimeLimit) {
    const auto limit = 50ms;
    auto start = clock::now();
    EXPECT_FALSE(waitForDirectConnection(context::background(), *a_, b_->id(), limit));
    // Only the lower bound is checked, since a busy machine may wake the thread much later than
    // the limit.
    EXPECT_GE(clock::now() - start, limit);
}

// A waiter in its own thread; the context's deadline is only the safety net of the test.
class directWaiter {
public:
    // The host is captured by reference and must outlive the waiter; the peer id is copied. The
    // timeout wraps the caller's context, so cancelling that one also ends this wait.
    directWaiter(p2p::host& h, const p2p::peerId& peer, contextPtr ctx = context::background())
        : ctx_(context::withTimeout(ctx, safetyTimeout)), thread_([this, &h, peer] {
              // The answer is stored before returned_ is set, so whoever sees returned() true
              // finds the final answer. The limit of an hour leaves only a connection or the
              // context to end the wait.
              found_ = waitForDirectConnection(ctx_, h, peer, std::chrono::hours(1));
              returned_ = true;
          }) {}
    // Destroying a std::thread that is still joinable ends the program, and a failed ASSERT can
    // leave a test before join(). The destructor cancels nothing, so it may block until the safety
    // timeout.
    ~directWaiter() {
        if (thread_.joinable()) thread_.join();
    }
    bool returned() const { return returned_; }
    // Joins the waiter; its answer, and whether it came before the safety net.
    bool join() {
        // Must come first, because the answer is final only once the thread has ended. Call join()
        // once: a second call would make std::thread throw.
        thread_.join();
        // A cancelled wait and one that ran into the safety net both answer false; only the
        // context's error tells them apart.
        EXPECT_NE(ctx_->err().text(), context::deadlineExceededError().text())
            << "the waiter slept until the safety net";
        return found_;
    }

private:
    contextPtr ctx_;
    std::atomic<bool> found_{false};
    std::atomic<bool> returned_{false};
    // Must stay the last member. Members are initialised in the order they are declared, and the
    // thread uses ctx_, found_ and returned_ as soon as it starts.
    std::thread thread_;
};

TEST_F(DirectRoutes, AWaiterWakesWhenADirectConnectionOpens) {
    // The connection may open before or after the thread begins to wait. Both orders must give
    // true, by the first look or by waking up.
    directWaiter waiter(*a_, b_->id());
    // The connection is made from the other side while a_ waits.
    connectLoopback(*b_, *a_);
    EXPECT_TRUE(waiter.join());
}

TEST_F(DirectRoutes, AWaiterWakesWhenItsContextIsCancelledFromAnotherThread) {
    auto ctx = context::withCancel(context::background());
    directWaiter waiter(*a_, b_->id(), ctx);
    // A connection to some other peer is no reason to wake.
    auto c = makePeerHost(dir_.path() / "c.key");
    ASSERT_TRUE(c);
    connectLoopback(*a_, *c);
    EXPECT_FALSE(waiter.returned());
    // The context is captured by value, so the thread holds its own handle to it.
    std::thread canceller([ctx] { ctx->cancel(); });
    canceller.join();
    // False is the right answer here, and join() also checks that the cancellation, not the
    // deadline, brought it.
    EXPECT_FALSE(waiter.join());
}

// A peer host as newPeerHost builds it, but without hole punching, so that a relayed
// connection stays the only one until the test connects directly.
std::shared_ptr<p2p::host> makeHostWithoutHolePunching() {
    auto options = peerHostOptions(p2p::privateKey::generateEd25519().value());
    options.enableHolePunching = false;
    auto h = p2p::newHost(std::move(options));
    // ASSERT_TRUE works only in functions that return void, so this one reports the failure and
    // returns null, which SetUp then catches.
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h ? *h : nullptr;
}

// A relay host (hop service on) and two peer hosts; everything on 127.0.0.1.
class RelayedRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto key = loadIdentity(dir_.path() / "relay.key");
        ASSERT_TRUE(key);
        auto built = newRelayHost(std::move(*key), 0, 0);
        ASSERT_TRUE(built) << built.err().text();
        relay_ = *built;
        auto addresses = loopbackAddresses(*relay_);
        ASSERT_FALSE(addresses.empty());
        // The relay's id is part of the address because connectRelay refuses an address without
        // one. front() relies on the check just above that the list is not empty.
        relayAddress_ = addresses.front().toString() + "/p2p/" + relay_->id().toString();
        a_ = makeHostWithoutHolePunching();
        b_ = makeHostWithoutHolePunching();
        ASSERT_TRUE(a_ && b_);
        b_->setStreamHandler(std::string(protocol), [](p2p::blockingStream s) {
            std::array<uint8_t, 1> one{};
            s.read(one);
            s.close();
        });
    }

    // a_ reaches b_ through the relay, b_ holding the reservation.
    void connectThroughRelay() {
        // b_ reserves first, since a relay passes a circuit on only to a peer that holds a
        // reservation with it. a_ merely connects, hence false in its call.
        auto reserved = connectRelay(context::background(), *b_, relayAddress_, true);
        ASSERT_TRUE(reserved) << reserved.err().text();
        EXPECT_EQ(reserved->id, relay_->id());
        auto joined = connectRelay(context::background(), *a_, relayAddress_, false);
        ASSERT_TRUE(joined) << joined.err().text();
        auto circuit = relayCircuitAddress(relayAddress_, b_->id());
        ASSERT_TRUE(circuit);
        // Only the circuit address is offered, so the connection cannot come out direct. A failed
        // ASSERT in this helper ends the helper and not the calling test, which goes on to its own
        // checks.
        auto ec = a_->connect(b_->id(), {*circuit}, safetyTimeout);
        ASSERT_FALSE(ec) << ec.message();
    }

    static constexpr std::string_view protocol = "/moravine-test/route/1";
    tempFolder dir_;
    std::shared_ptr<p2p::host> relay_;
    std::string relayAddress_;
    std::shared_ptr<p2p::host> a_;
    std::shared_ptr<p2p::host> b_;
};

TEST_F(RelayedRoutes, ConnectRelayNamesTheStepThatFailed) {
    // The text is well formed and carries the relay's id, so parsing succeeds and the connecting
    // is what fails.
    auto unreachable = connectRelay(context::background(), *a_,
                                    "/ip4/127.0.0.1/tcp/1/p2p/" + relay_->id().toString(), false);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.err().text().starts_with("connect relay: ")) << unreachable.err().text();

    // The same address without a peer id must fail as an address, with another prefix, although
    // nothing could be reached there either.
    auto noPeer = connectRelay(context::background(), *a_, "/ip4/127.0.0.1/tcp/1", false);
    ASSERT_FALSE(noPeer);
    EXPECT_TRUE(noPeer.err().text().starts_with("relay address: ")) << noPeer.err().text();

    // A peer host runs no hop service: it connects, but cannot grant a slot.
    auto peerAddress = loopbackAddresses(*b_).front().toString() + "/p2p/" + b_->id().toString();
    auto refused = connectRelay(context::background(), *a_, peerAddress, true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.err().text().starts_with("reserve relay: ")) << refused.err().text();

    auto ended = context::withCancel(context::background());
    ended->cancel();
    // The relay is running and its address is valid, so the ended context is the only reason left
    // to fail.
    auto cancelled = connectRelay(ended, *a_, relayAddress_, false);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.err().text(), "connect relay: context canceled");
}

TEST_F(RelayedRoutes, ARelayedConnectionIsNamedRelayUntilADirectOneReplacesIt) {
    connectThroughRelay();
    EXPECT_FALSE(hasDirectConnection(*a_, b_->id()));
    auto early = a_->newStream(b_->id(), {std::string(protocol)});
    ASSERT_TRUE(early) << early.error().message();
    EXPECT_EQ(routeName(*early), "Relay");

    // Only relayed connections: nothing is closed.
    closeRelayedConnections(*a_, b_->id());
    ASSERT_EQ(a_->connectionsToPeer(b_->id()).size(), 1u);

    // Opens a direct connection beside the relayed one, which is still up at this point.
    connectLoopback(*a_, *b_);
    EXPECT_TRUE(hasDirectConnection(*a_, b_->id()));
    // The stream stays on the connection it opened on.
    EXPECT_EQ(routeName(*early), "Relay");
    // The same call that changed nothing above must now close the relayed connection, because a
    // direct one exists to take over.
    closeRelayedConnections(*a_, b_->id());
    // This loop would also pass with no connection left at all; the stream opened next shows that
    // the direct one survived.
    for (const auto& c : a_->connectionsToPeer(b_->id())) EXPECT_FALSE(c.remoteAddress.isRelayed());
    auto late = a_->newStream(b_->id(), {std::string(protocol)});
    ASSERT_TRUE(late) << late.error().message();
    EXPECT_EQ(routeName(*late), "Direct");
}

TEST_F(RelayedRoutes, ARelayedConnectionDoesNotWakeAWaiterButADirectOneDoes) {
    // Started before any connection exists, so the relayed one opens while the waiter is running
    // or about to look.
    directWaiter waiter(*a_, b_->id());
    connectThroughRelay();
    // If the hosts had connected directly by now, the waiter would be right to return and the next
    // check would prove nothing.
    ASSERT_FALSE(hasDirectConnection(*a_, b_->id()));
    EXPECT_FALSE(waiter.returned());
    connectLoopback(*a_, *b_);
    EXPECT_TRUE(waiter.join());
}

TEST_F(RelayedRoutes, AdvertisedCircuitAddressReachesTheSender) {
    // The sender's whole path: b_ reserves and advertises, then a_ joins the relay and dials from
    // the advertised text alone.
    auto reserved = connectRelay(context::background(), *b_, relayAddress_, true);
    ASSERT_TRUE(reserved) << reserved.err().text();
    auto advertised = advertisedAddresses(*b_, relayAddress_);
    ASSERT_TRUE(advertised);
    ASSERT_FALSE(advertised->empty());
    EXPECT_EQ(advertised->back(), relayAddress_ + "/p2p-circuit/p2p/" + b_->id().toString());
    ASSERT_TRUE(connectRelay(context::background(), *a_, relayAddress_, false));
    // Splits b_'s id from the end and leaves the circuit address up to /p2p-circuit, which is the
    // form connect() is given below.
    auto target = parsePeerAddress(advertised->back());
    ASSERT_TRUE(target);
    auto ec = a_->connect(target->id, target->addresses, safetyTimeout);
    ASSERT_FALSE(ec) << ec.message();
    auto s = a_->newStream(b_->id(), {std::string(protocol)});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(routeName(*s), "Relay");
}

}  // namespace
}  // namespace moravine
