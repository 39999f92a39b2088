/*
 * Runs the hole punching service between hosts on loopback, with another host as relay. A dials B
 * through the relay; B, which received the relayed connection, starts the exchange and A answers.
 * Punching runs on network threads, so the test thread waits for the outcomes that the hosts log.
 * To test one side against a peer that breaks the protocol, the other host is built without the
 * service and a script speaks for it: scriptedAnswer on the answering side, scriptedInitiator on
 * the starting one.
 */
#include "p2p/protocol/holepunch/service.hpp"

#include "p2p/encoding/varint.hpp"
#include "p2p/host/errors.hpp"
#include "p2p/negotiate/multistream.hpp"
#include "p2p/protocol/ping/ping.hpp"
#include "tests/p2p/protocol/holepunch/punch_fixture.hpp"

#include <gtest/gtest.h>

namespace p2p::holepunch {
namespace {

using namespace p2p::testing;

multiaddr addr(std::string_view text) {
    return multiaddr::fromString(text).value();
}

// QUIC is the sole transport listened on, so a direct connection to this host has to use it. With
// holePunching false no service is attached: the host does not speak the protocol and its outcome
// log stays empty, so waiting on that log would run into the timeout.
punchHostOptions quicOnLoopback(bool holePunching = true) {
    punchHostOptions options;
    options.listen = {"/ip4/127.0.0.1/udp/0/quic-v1"};
    options.holePunching = holePunching;
    options.service = loopbackServiceOptions();
    return options;
}

// Keeps the default listen addresses, TCP and QUIC on loopback, from which relayAddress picks one.
// It does no punching itself, so it logs no outcomes.
punchHost makeRelay() {
    punchHostOptions options;
    options.holePunching = false;
    options.relayService = true;
    return makePunchHost(options);
}

std::optional<connectionInfo> directConnection(const punchHost& h, const peerId& peer) {
    for (const auto& c : h.h->connectionsToPeer(peer))
        if (!c.isRelayed()) return c;
    return std::nullopt;
}

TEST(HolePunch, QuicUpgradeAddsADirectConnectionBesideTheRelayedOne) {
    auto a = makePunchHost(quicOnLoopback());
    auto b = makePunchHost(quicOnLoopback());
    auto relay = makeRelay();
    ASSERT_TRUE(connectThroughRelay(a, b, relay, relayAddress(relay, "127.0.0.1", "quic-v1")));

    // B received the relayed connection, so B starts; A answers and dials.
    auto bOut = b.outcomes->first();
    // The hosts report separately and in no fixed order; the log keeps outcomes, so one that came
    // before this call is still found.
    auto aOut = a.outcomes->first();
    ASSERT_TRUE(bOut && aOut);
    EXPECT_FALSE(bOut->ec) << bOut->ec.message();
    EXPECT_EQ(bOut->side, role::server);
    EXPECT_EQ(bOut->attempts, 1);
    EXPECT_EQ(bOut->peer, a.id());
    EXPECT_FALSE(aOut->ec) << aOut->ec.message();
    EXPECT_EQ(aOut->side, role::client);

    // A is the QUIC client of the direct connection, B its server; the relayed one stays.
    auto onA = directConnection(a, b.id());
    auto onB = directConnection(b, a.id());
    ASSERT_TRUE(onA && onB);
    EXPECT_EQ(onA->dir, direction::outbound);
    EXPECT_EQ(onB->dir, direction::inbound);
    EXPECT_TRUE(onA->remoteAddress.hasProtocol(multiaddrProtocol::quicV1));
    EXPECT_EQ(a.relayedConnections(b.id()), 1u);
    EXPECT_EQ(b.relayedConnections(a.id()), 1u);

    // New streams take the direct connection.
    b.h->setStreamHandler("/test/echo/1.0.0", [](blockingStream s) {
        std::vector<uint8_t> buffer(64);
        auto [n, ec] = s.read(buffer);
        if (!ec) (void)s.write(std::span(buffer.data(), n));
        s.close();
    });
    // Opening the stream is enough to see which connection was chosen, so nothing is written to
    // it.
    auto stream = a.h->newStream(b.id(), {"/test/echo/1.0.0"});
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_FALSE(stream->remoteAddress().isRelayed());
    stream->close();
}

TEST(HolePunch, PeerWithoutTheProtocolKeepsTheRelayedConnectionWorking) {
    auto a = makePunchHost(quicOnLoopback(false));
    auto b = makePunchHost(quicOnLoopback());
    auto relay = makeRelay();
    ASSERT_TRUE(connectThroughRelay(a, b, relay, relayAddress(relay, "127.0.0.1", "quic-v1")));
    // Only B has a service here, so B's log is the one to wait on.
    auto bOut = b.outcomes->first();
    ASSERT_TRUE(bOut);
    EXPECT_EQ(bOut->ec, multistream::errc::noCommonProtocol) << bOut->ec.message();
    // A refusal is final: no second round.
    EXPECT_EQ(bOut->attempts, 1);
    EXPECT_FALSE(directConnection(b, a.id()));
    // With no direct connection, the ping has just the relayed one to travel over.
    auto rtt = b.h->ping(a.id());
    EXPECT_TRUE(rtt) << rtt.error().message();
}

TEST(HolePunch, ThreeAttemptsThenTheRelayedConnectionCarriesOn) {
    auto aOptions = quicOnLoopback();
    // Three failing rounds have to run out, so a short limit keeps the test quick. B gets the same
    // value through the copy below.
    aOptions.service.punchTimeout = 300ms;
    // B offers only an address where nothing listens: A's dials fail, and B's packets reach
    // A but open nothing A would use.
    auto bOptions = aOptions;
    auto bogus = addr("/ip4/127.0.0.1/udp/9/quic-v1");
    // The bogus address has to be supplied as a mapped one, since B does not listen on it. The
    // filter on the next line then drops B's real listen address, which A could otherwise reach,
    // and the punch would succeed.
    bOptions.service.mappedAddresses = [bogus] { return std::vector<multiaddr>{bogus}; };
    bOptions.service.acceptOwnAddress = [bogus](const multiaddr& m) { return m == bogus; };
    auto a = makePunchHost(aOptions);
    auto b = makePunchHost(bOptions);
    auto relay = makeRelay();
    ASSERT_TRUE(connectThroughRelay(a, b, relay, relayAddress(relay, "127.0.0.1", "quic-v1")));
    auto bOut = b.outcomes->first();
    ASSERT_TRUE(bOut);
    EXPECT_EQ(bOut->ec, errc::attemptsFailed) << bOut->ec.message();
    EXPECT_EQ(bOut->attempts, 3);
    // A answered each round: three exchanges, each ending without a connection.
    auto aOutcomes = a.outcomes->atLeast(3);
    // B counts three attempts in one outcome, while A logs one outcome for each exchange it
    // answers.
    EXPECT_EQ(aOutcomes.size(), 3u);
    for (const auto& o : aOutcomes) EXPECT_EQ(o.ec, errc::attemptsFailed) << o.ec.message();
    EXPECT_FALSE(directConnection(a, b.id()));
    auto rtt = a.h->ping(b.id());
    EXPECT_TRUE(rtt) << rtt.error().message();
}

// Writes `reply` after reading the peer's CONNECT, then ends the stream.
awaitable<void> scriptedAnswer(std::vector<uint8_t> reply, incomingStream in) {
    // Waiting for CONNECT first puts the reply where the initiator expects its answer. With an
    // empty reply the stream just ends, which the initiator sees as eof.
    auto [ec, connect] = co_await asyncReadMessage(*in.stream);
    // The buffer only points at reply, which is a by-value parameter and so lives in the coroutine
    // until the write is done.
    if (!ec && !reply.empty()) ec = co_await in.stream->asyncWrite(asio::buffer(reply));
    if (!ec) co_await in.stream->asyncCloseWrite();
}

// Announces one byte more than the limit but sends just 64 bytes of body, so an error of
// messageTooLarge has to come from the length and not from reading the body.
std::vector<uint8_t> oversizedPrefix() {
    std::vector<uint8_t> out;
    appendVarint(out, maxMessageSize + 1);
    out.resize(out.size() + 64, 0);
    return out;
}

TEST(HolePunch, InitiatorStopsAtAnAnswerThatBreaksTheProtocol) {
    struct caseT {
        const char* name;
        std::vector<uint8_t> reply;
        error_code expected;
    };
    auto relayPeer = privateKey::generateEd25519().value().peerId().toString();
    // The case with a relay address decodes well, but a relayed address cannot be punched; that
    // leaves nothing to dial, the same as an empty list.
    const std::vector<caseT> cases = {
        {"SYNC for CONNECT", encodeFrame({messageType::sync, {}}), errc::unexpectedMessage},
        {"CONNECT with only a relay address",
         encodeFrame(
             {messageType::connect, {addr("/ip4/127.0.0.1/tcp/1/p2p/" + relayPeer + "/p2p-circuit")}}),
         errc::noAddresses},
        {"CONNECT without addresses", encodeFrame({messageType::connect, {}}), errc::noAddresses},
        {"not a message", {0x02, 0xff, 0xff}, errc::malformedMessage},
        {"longer than allowed", oversizedPrefix(), errc::messageTooLarge},
        {"no answer at all", {}, asio::error::eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A is built without the service, which leaves the protocol id free for the scripted
        // handler.
        auto a = makePunchHost(quicOnLoopback(false));
        auto b = makePunchHost(quicOnLoopback());
        // The handler is set on A's network thread and before the relayed connection exists. B
        // starts as soon as that connection arrives, and without a handler it would end with
        // noCommonProtocol, as in the test above.
        a.onNetwork<bool>([core = a.core(), reply = c.reply] {
            core->setHandler(std::string(protocolId),
                             [reply](incomingStream in) { return scriptedAnswer(reply, std::move(in)); });
            return true;
        });
        auto relay = makeRelay();
        ASSERT_TRUE(connectThroughRelay(a, b, relay, relayAddress(relay, "127.0.0.1", "quic-v1")));
        auto bOut = b.outcomes->first();
        ASSERT_TRUE(bOut);
        EXPECT_EQ(bOut->ec, c.expected) << bOut->ec.message();
        // A broken answer ends the punch at once, unlike a round whose dials fail, which is tried
        // again up to three times.
        EXPECT_EQ(bOut->attempts, 1);
        EXPECT_FALSE(directConnection(b, a.id()));
    }
}

// Opens a DCUtR stream on `conn`, writes `script`, then reads until the stream ends.
awaitable<error_code> scriptedInitiator(std::shared_ptr<swarm> network, uint64_t conn,
                                        std::vector<uint8_t> script, bool endAfterScript) {
    std::vector<std::string> protocols{std::string(protocolId)};
    // The stream is opened on the connection given by id, so the caller decides whether it runs
    // over a relayed or a direct one.
    auto [ec, opened] = co_await network->asyncNewStreamOn(conn, std::move(protocols));
    if (ec) co_return ec;
    ec = co_await opened.stream->asyncWrite(asio::buffer(script));
    // Without this the write side stays open and the responder hears nothing more, which is how
    // the silent case is made.
    if (!ec && endAfterScript) ec = co_await opened.stream->asyncCloseWrite();
    std::array<uint8_t, 256> sink{};
    // Data from the responder is read and thrown away; the loop ends with the error that stopped
    // the reading, and that is the result.
    while (!ec) {
        size_t n = 0;
        std::tie(ec, n) = co_await opened.stream->asyncReadSome(asio::buffer(sink));
    }
    opened.stream->close();
    co_return ec;
}

TEST(HolePunch, ResponderRefusesStreamsThatBreakTheProtocol) {
    auto connect = encodeFrame({messageType::connect, {addr("/ip4/127.0.0.1/udp/9/quic-v1")}});
    // Two complete CONNECT frames back to back: the first is in order, the second arrives where
    // SYNC is due.
    auto twice = connect;
    twice.insert(twice.end(), connect.begin(), connect.end());
    struct caseT {
        const char* name;
        std::vector<uint8_t> script;
        bool endAfterScript;
        error_code expected;
    };
    const std::vector<caseT> cases = {
        {"SYNC first", encodeFrame({messageType::sync, {}}), true, errc::unexpectedMessage},
        {"CONNECT twice", twice, true, errc::unexpectedMessage},
        {"not a message", {0x02, 0xff, 0xff}, true, errc::malformedMessage},
        {"longer than allowed", oversizedPrefix(), true, errc::messageTooLarge},
        {"ends before SYNC", connect, true, asio::error::eof},
        // The exchange has a time limit: a peer that stops talking loses its stream.
        {"silent after CONNECT", connect, false, asio::error::operation_aborted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto aOptions = quicOnLoopback();
        // The silent case has to sit out this limit, so it is kept short. It is set on A, the side
        // under test.
        aOptions.service.streamTimeout = 500ms;
        auto a = makePunchHost(aOptions);
        // The other side takes no part itself: the script speaks for it.
        auto b = makePunchHost(quicOnLoopback(false));
        auto relay = makeRelay();
        ASSERT_TRUE(connectThroughRelay(a, b, relay, relayAddress(relay, "127.0.0.1", "quic-v1")));
        // The relayed connection must be the only one, as its id tells the script where to open
        // the stream.
        auto relayed = b.h->connectionsToPeer(a.id());
        ASSERT_EQ(relayed.size(), 1u);
        auto ended = b.h->thread()->call<error_code>(
            [network = b.core()->network(), id = relayed[0].id, script = c.script, end = c.endAfterScript] {
                // Arguments are passed by value into the coroutine, so it does not depend on the
                // lambda's captures once it has started.
                return scriptedInitiator(network, id, script, end);
            },
            make_error_code(hostErrc::closed));
        EXPECT_TRUE(ended) << "the stream should end in a reset, not cleanly";
        auto aOut = a.outcomes->first();
        ASSERT_TRUE(aOut);
        // The script's own result cannot tell why A refused; the reason is in the outcome A logs.
        EXPECT_EQ(aOut->ec, c.expected) << aOut->ec.message();
        EXPECT_FALSE(directConnection(a, b.id()));
    }
}

TEST(HolePunch, ResponderRefusesStreamsOverDirectConnections) {
    auto a = makePunchHost(quicOnLoopback());
    auto b = makePunchHost(quicOnLoopback(false));
    // B dials A's listen addresses with no relay between them, so the one connection found below
    // is direct.
    ASSERT_FALSE(b.h->connect(a.id(), a.h->listenAddresses(), punchSafetyTimeout));
    auto direct = b.h->connectionsToPeer(a.id());
    ASSERT_EQ(direct.size(), 1u);
    auto ended = b.h->thread()->call<error_code>(
        [network = b.core()->network(), id = direct[0].id,
         script = encodeFrame({messageType::connect, {addr("/ip4/127.0.0.1/udp/9/quic-v1")}})] {
            return scriptedInitiator(network, id, script, true);
        },
        make_error_code(hostErrc::closed));
    EXPECT_TRUE(ended);
    auto aOut = a.outcomes->first();
    ASSERT_TRUE(aOut);
    // The script sends a well-formed CONNECT, so the kind of connection is the reason for the
    // refusal and not the message.
    EXPECT_EQ(aOut->ec, errc::notRelayed);
}

}  // namespace
}  // namespace p2p::holepunch
