/*
 * Runs the relay protocol end to end with real hosts on the loopback interface. A test usually
 * starts a relay, lets one peer reserve a slot there and has another reach that peer through a
 * circuit address, then looks at both ends and at the relay's counters. The test thread makes
 * blocking calls, while state owned by a host is read on that host's network thread through
 * onNetwork or eventually. Misbehaving peers are played by writing raw frames on HOP or STOP
 * streams and reading the status that comes back.
 */
#include "p2p/host/errors.hpp"
#include "p2p/protocol/identify/message.hpp"
#include "p2p/protocol/relay/circuit_connection.hpp"
#include "tests/p2p/protocol/relay/relay_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace p2p::relay {
namespace {

using namespace p2p::relay::testing;

constexpr std::string_view echoProtocol = "/test/echo/1.0.0";

// Sends back what arrives until the stream ends. It runs as the stream handler on the called peer,
// so the caller can check both directions with one stream.
void echo(blockingStream stream) {
    std::vector<uint8_t> buffer(16 * 1024);
    while (true) {
        auto [n, ec] = stream.read(buffer);
        // Echoes the bytes before looking at the read error, since the last bytes may come
        // together with the eof. A failed write ends the handler at once.
        if (n > 0 && stream.write(std::span(buffer.data(), n))) return;
        if (ec) break;
    }
    // Closing after the caller's eof is what lets the caller's own read loop end with eof.
    stream.close();
}

// True when there is at least one connection and all of them are relayed. The emptiness check
// matters because all_of over nothing is true, and a peer without connections would then pass as
// relayed.
bool relayed(const std::vector<connectionInfo>& connections) {
    return !connections.empty() &&
           std::all_of(connections.begin(), connections.end(), [](const auto& c) { return c.isRelayed(); });
}

TEST(Relay, APeerReachesAReservedPeerThroughTheRelay) {
    auto relayNode = makeRelay();
    auto a = makeNode();
    auto b = makeNode();
    // Set before anyone connects, so that identify already announces the echo protocol when the
    // peer store is checked below.
    b.h->setStreamHandler(std::string(echoProtocol), echo);

    auto granted = reserveOn(b, relayNode);
    ASSERT_TRUE(granted) << granted.error().message();
    auto now = std::chrono::system_clock::now();
    // The relay grants about an hour; a minute on either side absorbs the time between the grant
    // and this clock reading.
    EXPECT_GT(granted->expire, now + 59min);
    EXPECT_LE(granted->expire, now + 61min);
    ASSERT_TRUE(granted->voucher);
    EXPECT_EQ(granted->voucher->relay, relayNode.id());
    EXPECT_EQ(granted->voucher->peer, b.id());
    // The voucher carries whole seconds since the epoch. Comparing it with the reservation's own
    // expiry ties the signed statement to the unsigned field next to it.
    EXPECT_EQ(std::chrono::system_clock::time_point(std::chrono::seconds(granted->voucher->expiration)),
              granted->expire);
    // Our relay applies no limit, so it announces none.
    EXPECT_FALSE(granted->limit);
    EXPECT_TRUE(std::find(granted->addrs.begin(), granted->addrs.end(), relayNode.fullAddress()) !=
                granted->addrs.end());

    auto ec = a.h->connect(b.id(), {relayNode.circuitTo(b.id())}, safetyTimeout);
    ASSERT_FALSE(ec) << ec.message();

    // Both ends see a relayed connection, and identify ran over it.
    auto fromA = a.h->connectionsToPeer(b.id());
    ASSERT_EQ(fromA.size(), 1u);
    EXPECT_TRUE(fromA[0].isRelayed());
    // For a relayed peer the remote address is that of the relay plus the circuit part, not an
    // address of B.
    EXPECT_EQ(fromA[0].remoteAddress, circuitAddress(relayNode.address(), relayNode.id()));
    EXPECT_NE(fromA[0].remoteAddress.toString().find("/p2p-circuit"), std::string::npos);
    EXPECT_EQ(fromA[0].dir, direction::outbound);
    auto seen = a.h->peers().get(b.id());
    ASSERT_TRUE(seen);
    EXPECT_TRUE(std::find(seen->protocols.begin(), seen->protocols.end(), echoProtocol) !=
                seen->protocols.end());
    ASSERT_TRUE(seen->key);
    EXPECT_EQ(seen->key->toPeerId(), b.id());
    // connect() returning at A says nothing about B's progress, so B's side of identify is awaited
    // separately before its peer store is read.
    b.h->waitForIdentify(a.id(), safetyTimeout);
    EXPECT_TRUE(b.h->peers().get(a.id()));
    auto fromB = b.h->connectionsToPeer(a.id());
    ASSERT_EQ(fromB.size(), 1u);
    EXPECT_TRUE(fromB[0].isRelayed());
    EXPECT_EQ(fromB[0].dir, direction::inbound);
    // The circuit count belongs to the relay's network thread, so it is read there and not from
    // the test thread.
    EXPECT_EQ(onNetwork<size_t>(*relayNode.h, [s = relayNode.service] { return s->circuitCount(); }), 1u);

    // Several MiB each way at once (the echo sends back what arrives while more comes in),
    // far beyond the 2048-byte buffers of each direction at the relay.
    auto stream = a.h->newStream(b.id(), {std::string(echoProtocol)});
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_TRUE(stream->remoteAddress().isRelayed());
    // 17 bytes over 4 MiB: 64 full writes of 64 KiB and one of 17 bytes, so the end does not fall
    // on a block boundary.
    auto sent = pattern(4 * 1024 * 1024 + 17, 3);
    error_code writeError;
    // Writing needs its own thread. If one thread sent everything before reading, the echoed data
    // would pile up, flow control would stop the echo and then the writer, and neither side could
    // go on.
    std::thread writer([&] {
        for (size_t at = 0; at < sent.size() && !writeError; at += 64 * 1024)
            writeError =
                stream->write(std::span(sent.data() + at, std::min<size_t>(64 * 1024, sent.size() - at)));
        // Ends just our sending direction. The echo sees eof, closes its end, and the read loop
        // below finishes while the echoed bytes still arrive in full.
        if (!writeError) writeError = stream->closeWrite();
    });
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(32 * 1024);
    while (true) {
        auto [n, rec] = stream->read(buffer);
        // Appends before testing the error, for the same reason as in echo: a read may return data
        // and eof at once.
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (rec) {
            EXPECT_EQ(rec, asio::error::eof) << rec.message();
            break;
        }
    }
    // The join has to come before writeError is examined here, because the writer thread sets it
    // without a lock.
    writer.join();
    EXPECT_FALSE(writeError) << writeError.message();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);

    // The relay counted one reservation and one circuit, and the body both ways (secured and
    // framed, so a little more).
    const serviceStats& stats = relayNode.service->stats();
    EXPECT_EQ(stats.reservations.load(), 1u);
    EXPECT_EQ(stats.reservationsGranted.load(), 1u);
    EXPECT_EQ(stats.circuits.load(), 1u);
    EXPECT_EQ(stats.circuitsOpened.load(), 1u);
    EXPECT_EQ(stats.circuitsRefused.load(), 0u);
    // Each byte crosses the relay twice, to B and back: at least 2 * 4194321 = 8388642 bytes. The
    // upper bound allows an eighth of the body, 524290 bytes, for encryption and framing.
    EXPECT_GE(stats.bytesRelayed.load(), 2 * sent.size());
    EXPECT_LE(stats.bytesRelayed.load(), 2 * sent.size() + sent.size() / 8);

    // Closing the relayed connection ends the circuit at the relay.
    EXPECT_TRUE(a.h->closeConnection(fromA[0].id));
    // The relay notices the end of a circuit some time after A closes it, so this polls. The gauge
    // is read afterwards, when the circuit is known to be gone.
    EXPECT_TRUE(eventually(*relayNode.h, [s = relayNode.service] { return s->circuitCount() == 0; }));
    EXPECT_EQ(stats.circuits.load(), 0u);
    EXPECT_TRUE(eventually(
        *b.h, [h = b.h->core(), peer = a.id()] { return h->network()->connectionsToPeer(peer).empty(); }));
}

TEST(Relay, ACircuitAddressWithoutTheRelaysTransportUsesTheOpenConnection) {
    auto relayNode = makeRelay();
    auto a = makeNode();
    auto b = makeNode();
    ASSERT_TRUE(reserveOn(b, relayNode));
    // This form names the relay by its ID alone, with no IP or port to dial.
    auto bare =
        multiaddr::fromString("/p2p/" + relayNode.id().toString() + "/p2p-circuit/p2p/" + b.id().toString())
            .value();
    // Nothing tells A where the relay is yet.
    EXPECT_EQ(a.h->connect(b.id(), {bare}, safetyTimeout), make_error_code(hostErrc::noAddresses));
    ASSERT_FALSE(a.h->connect(relayNode.id(), {relayNode.address()}, safetyTimeout));
    // The same address that failed a moment ago works now, because A has a connection to the relay
    // to open the HOP stream on.
    ASSERT_FALSE(a.h->connect(b.id(), {bare}, safetyTimeout));
    EXPECT_TRUE(relayed(a.h->connectionsToPeer(b.id())));
}

TEST(Relay, APeerWithoutReservationIsUnreachable) {
    auto relayNode = makeRelay();
    auto a = makeNode();
    auto b = makeNode();
    // B is connected to the relay but holds no reservation there.
    ASSERT_FALSE(b.h->connect(relayNode.id(), {relayNode.address()}, safetyTimeout));
    auto ec = a.h->connect(b.id(), {relayNode.circuitTo(b.id())}, safetyTimeout);
    // The relay's status travels through the dial unchanged, so the caller learns the reason and
    // not just that dialling failed.
    EXPECT_EQ(ec, make_error_code(errc::noReservation)) << ec.message();
    EXPECT_TRUE(a.h->connectionsToPeer(b.id()).empty());
}

TEST(Relay, AReservationEndsWithTheConnectionToTheRelay) {
    auto relayNode = makeRelay();
    auto a = makeNode();
    auto b = makeNode();
    ASSERT_TRUE(reserveOn(b, relayNode));
    // Asks B's client first, so that the later false is a change and not the state from the start.
    EXPECT_TRUE(onNetwork<bool>(
        *b.h, [c = b.client, r = relayNode.id()] { return c->reservationWith(r).has_value(); }));

    // connectionsToPeer returns a list of its own, so closing connections while walking over it
    // does not disturb the loop.
    for (const auto& c : b.h->connectionsToPeer(relayNode.id())) b.h->closeConnection(c.id);
    // Waits for the relay to drop the slot. Dialling earlier could still find the reservation and
    // fail with some other error than noReservation.
    EXPECT_TRUE(eventually(*relayNode.h,
                           [s = relayNode.service, peer = b.id()] { return !s->hasReservation(peer); }));
    EXPECT_FALSE(onNetwork<bool>(
        *b.h, [c = b.client, r = relayNode.id()] { return c->reservationWith(r).has_value(); }));
    EXPECT_EQ(a.h->connect(b.id(), {relayNode.circuitTo(b.id())}, safetyTimeout),
              make_error_code(errc::noReservation));
}

TEST(Relay, StopFromARelayWithoutOurReservationIsRefused) {
    auto b = makeNode();
    auto mallory = makeNode();
    // A direct connection, so the answer depends on the missing reservation and not on the
    // connection being relayed.
    ASSERT_FALSE(mallory.h->connect(b.id(), {b.address()}, safetyTimeout));
    auto stream = mallory.h->newStream(b.id(), {std::string(stopProtocolId)});
    ASSERT_TRUE(stream) << stream.error().message();
    auto request = stopOf(stopType::connect);
    // The request itself is well formed and names a peer, which leaves the sender's standing as
    // the ground for refusal.
    request.peer = peerInfo{mallory.id(), {}};
    ASSERT_FALSE(writeFrame(*stream, encodeFrame(request)));
    auto answer = readStop(*stream);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, stopType::status);
    EXPECT_EQ(answer->status, status::permissionDenied);
    // The direct connection may stay; what must not appear is a relayed one.
    EXPECT_FALSE(relayed(b.h->connectionsToPeer(mallory.id())));
}

TEST(Relay, StopMessagesThatMakeNoSenseAreAnswered) {
    auto relayNode = makeRelay();
    auto b = makeNode();
    // The reservation makes the relay an accepted source of STOP requests. Without it B would
    // answer permissionDenied, as in the test before, and the content of the messages would not
    // matter.
    ASSERT_TRUE(reserveOn(b, relayNode));
    auto withoutPeer = stopOf(stopType::connect);
    auto statusFirst = stopOf(stopType::status);
    statusFirst.status = status::ok;
    // The garbage case is a complete frame with an undecodable body, and the oversized one is a
    // bare prefix for 4097 bytes. Both are answered with a status, so the sender does not have to
    // guess from a closed stream.
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        status expected;
    } cases[] = {
        {"garbage", {0x02, 0xff, 0xff}, status::malformedMessage},
        {"too large", {0x81, 0x20}, status::malformedMessage},
        {"connect without peer", encodeFrame(withoutPeer), status::malformedMessage},
        {"status instead of connect", encodeFrame(statusFirst), status::unexpectedMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The relay itself (a peer B holds a reservation with) plays the misbehaving side.
        auto stream = relayNode.h->newStream(b.id(), {std::string(stopProtocolId)});
        ASSERT_TRUE(stream) << stream.error().message();
        // Every case gets a fresh stream, since a STOP stream carries one request and its answer.
        ASSERT_FALSE(writeFrame(*stream, c.bytes));
        auto answer = readStop(*stream);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, stopType::status);
        EXPECT_EQ(answer->status, c.expected);
    }
}

TEST(Relay, ARelayThatMisnamesTheCallerGetsNoConnection) {
    auto relayNode = makeRelay();
    auto b = makeNode();
    ASSERT_TRUE(reserveOn(b, relayNode));
    // The relay claims a stranger is calling, then runs the handshake as itself.
    auto stranger = privateKey::generateEd25519().value().peerId();
    using outcome = std::tuple<error_code, bool>;
    // The returned pair separates a failed setup, in the error, from the result under test, in the
    // bool. A broken handshake step can then not pass for B closing the session.
    auto [ec, closedByB] = relayNode.h->thread()->call<outcome>(
        [core = relayNode.h->core(), up = relayNode.up, target = b.id(), stranger]() -> awaitable<outcome> {
            // The inner lambda takes its data as parameters, which are copied into the coroutine's
            // frame. Captures live in the lambda object, and that may be gone when the coroutine
            // resumes after its first suspension.
            return [](std::shared_ptr<basicHost> core, upgraderPtr up, peerId target,
                      peerId stranger) -> awaitable<outcome> {
                std::vector<std::string> protocols{std::string(stopProtocolId)};
                auto [sec, opened] = co_await core->network()->asyncNewStream(target, std::move(protocols));
                if (sec) co_return outcome{sec, false};
                auto request = stopOf(stopType::connect);
                request.peer = peerInfo{stranger, {}};
                auto frame = encodeFrame(request);
                co_await opened.stream->asyncWrite(asio::buffer(frame));
                auto [rec, answer] = co_await asyncReadStopMessage(*opened.stream);
                if (rec) co_return outcome{rec, false};
                // B has a reservation with this relay and cannot yet know that the name is false,
                // so it is expected to accept at this point.
                if (answer.status != status::ok) co_return outcome{errc::unknownStatus, false};
                // Wraps the accepted stream as a raw connection and runs the usual upgrade on it.
                // The upgrader holds the relay's own key, so the handshake proves the relay's
                // identity and not the stranger's.
                auto raw = std::make_shared<circuitConnection>(opened.stream, opened.info.localAddress,
                                                               opened.info.remoteAddress);
                auto [uec, conn] = co_await up->asyncUpgradeOutbound(raw, target);
                // B may already refuse during the upgrade, which counts as B ending the session.
                if (uec) co_return outcome{error_code{}, true};
                // B closes the session as soon as it sees who really called.
                auto timedOut = std::make_shared<bool>(false);
                // Accepting a stream would wait forever if B kept the session open. The timer
                // closes the connection in that case and records that it did.
                asio::steady_timer safety(co_await asio::this_coro::executor, safetyTimeout);
                // The flag is shared because this handler can still run after the coroutine has
                // ended. A cancelled timer arrives here with an error and must leave the flag and
                // the connection alone.
                safety.async_wait([conn, timedOut](error_code tec) {
                    if (tec) return;
                    *timedOut = true;
                    conn->close();
                });
                auto [aec, unused] = co_await conn->asyncAcceptStream();
                safety.cancel();
                conn->close();
                // Both an expired timer and a closing B make the accept fail. The flag tells them
                // apart, and just the second is a success.
                co_return outcome{error_code{}, aec.failed() && !*timedOut};
            }(core, up, target, stranger);
        },
        outcome{make_error_code(hostErrc::closed), false});
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(closedByB);
    EXPECT_FALSE(relayed(b.h->connectionsToPeer(relayNode.id())));
}

TEST(Relay, ReservationLimitsPerAddressPerAsnAndInAll) {
    struct {
        const char* name;
        serviceOptions options;
    } cases[3];
    // The limits not set here keep their defaults, so in each case the third peer runs into the
    // one limit that was lowered to 2.
    cases[0].name = "per IP address";
    cases[0].options.limits.maxReservationsPerIp = 2;
    cases[1].name = "in all";
    cases[1].options.limits.maxReservations = 2;
    cases[2].name = "per ASN";
    cases[2].options.limits.maxReservationsPerAsn = 2;
    // Puts every address in the same network, since loopback addresses belong to none. The
    // per-address limit needs no such help: all nodes connect from 127.0.0.1.
    cases[2].options.asnOf = [](const boost::asio::ip::address&) { return std::optional<uint32_t>(64512); };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay for each case, so slots and counters start from zero.
        auto relayNode = makeRelay(c.options);
        auto b1 = makeNode(), b2 = makeNode(), b3 = makeNode();
        ASSERT_TRUE(reserveOn(b1, relayNode));
        ASSERT_TRUE(reserveOn(b2, relayNode));
        auto third = reserveOn(b3, relayNode);
        ASSERT_FALSE(third);
        EXPECT_EQ(third.error(), make_error_code(errc::reservationRefused));
        // A peer that holds a slot renews it even when the relay is full.
        EXPECT_TRUE(reserveOn(b1, relayNode));
        EXPECT_EQ(onNetwork<size_t>(*relayNode.h, [s = relayNode.service] { return s->reservationCount(); }),
                  2u);
        const serviceStats& stats = relayNode.service->stats();
        // The gauge counts slots held now and the other two count events: two grants and one
        // refusal, with the renewal leaving them as they were.
        EXPECT_EQ(stats.reservations.load(), 2u);
        EXPECT_EQ(stats.reservationsGranted.load(), 2u) << "a renewal is no new reservation";
        EXPECT_EQ(stats.reservationsRefused.load(), 1u);
    }
}

// A circuit uses up a slot for both of its ends. The test fills the single slot of A and B with
// one circuit and then tries each of them in a second one.
TEST(Relay, RelayedConnectionsPerPeerAreLimitedForCallerAndCalled) {
    serviceOptions options;
    options.limits.maxCircuitsPerPeer = 1;
    auto relayNode = makeRelay(options);
    auto a = makeNode(), b = makeNode(), c = makeNode(), d = makeNode();
    ASSERT_TRUE(reserveOn(b, relayNode));
    ASSERT_TRUE(reserveOn(d, relayNode));
    ASSERT_FALSE(a.h->connect(b.id(), {relayNode.circuitTo(b.id())}, safetyTimeout));

    // B is called once already; A calls once already.
    EXPECT_EQ(c.h->connect(b.id(), {relayNode.circuitTo(b.id())}, safetyTimeout),
              make_error_code(errc::resourceLimitExceeded));
    // D is idle and has a reservation, so this refusal comes from A's own count as a caller.
    EXPECT_EQ(a.h->connect(d.id(), {relayNode.circuitTo(d.id())}, safetyTimeout),
              make_error_code(errc::resourceLimitExceeded));

    // The slot comes back when the circuit ends.
    for (const auto& conn : a.h->connectionsToPeer(b.id())) a.h->closeConnection(conn.id);
    // Waits until the relay has released the slot; otherwise the next connect could be refused by
    // the circuit that is just ending.
    ASSERT_TRUE(eventually(*relayNode.h, [s = relayNode.service] { return s->circuitCount() == 0; }));
    EXPECT_FALSE(c.h->connect(b.id(), {relayNode.circuitTo(b.id())}, safetyTimeout));
    // Opened are A to B and later C to B; refused are C to B and A to D.
    EXPECT_EQ(relayNode.service->stats().circuitsOpened.load(), 2u);
    EXPECT_EQ(relayNode.service->stats().circuitsRefused.load(), 2u);
}

TEST(Relay, ACircuitTheTargetRefusesHoldsNoSlotWhileTheCallerLingers) {
    serviceOptions options;
    options.limits.maxCircuitsPerPeer = 1;
    // With one circuit allowed per peer, a slot that was not given back would block Mallory's next
    // request.
    auto relayNode = makeRelay(options);
    auto mallory = makeNode(), t = makeNode(), d = makeNode();
    ASSERT_TRUE(reserveOn(t, relayNode));
    ASSERT_TRUE(reserveOn(d, relayNode));
    // T keeps its reservation on the relay but no longer takes STOP streams.
    onNetwork<bool>(*t.h, [client = t.client] {
        client->close();
        return true;
    });
    auto connectTo = [](const peerId& target) {
        auto m = hopOf(hopType::connect);
        m.peer = peerInfo{target, {}};
        return encodeFrame(m);
    };
    // Mallory keeps the refused stream open; its circuit share must be free all the same.
    ASSERT_FALSE(mallory.h->connect(relayNode.id(), {relayNode.address()}, safetyTimeout));
    // This stream stays in scope and open until the end of the test, which is what makes Mallory
    // the lingering caller.
    auto refused = mallory.h->newStream(relayNode.id(), {std::string(hopProtocolId)});
    ASSERT_TRUE(refused) << refused.error().message();
    ASSERT_FALSE(writeFrame(*refused, connectTo(t.id())));
    auto answer = readHop(*refused);
    ASSERT_TRUE(answer);
    // The relay could not open its STOP stream to T. The caller gets this status, distinct from
    // noReservation, because T's reservation still stands.
    EXPECT_EQ(answer->status, status::connectionFailed);
    EXPECT_EQ(onNetwork<size_t>(*relayNode.h, [s = relayNode.service] { return s->circuitCount(); }), 0u);

    // A second request over the same connection. If the failed circuit still counted, the answer
    // would be resourceLimitExceeded.
    auto next = mallory.h->newStream(relayNode.id(), {std::string(hopProtocolId)});
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_FALSE(writeFrame(*next, connectTo(d.id())));
    answer = readHop(*next);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status::ok);
}

TEST(Relay, BadHopRequestsAreAnsweredAndTheRelayServesOn) {
    auto relayNode = makeRelay();
    auto mallory = makeNode();
    auto b = makeNode();
    ASSERT_FALSE(mallory.h->connect(relayNode.id(), {relayNode.address()}, safetyTimeout));
    auto connectTo = [](const peerId& target) {
        auto m = hopOf(hopType::connect);
        m.peer = peerInfo{target, {}};
        return encodeFrame(m);
    };
    auto statusOk = hopOf(hopType::status);
    statusOk.status = status::ok;
    // A frame of 2 bytes holding field 5 = 100, a status OK without the type that every message
    // needs.
    std::vector<uint8_t> missingType{0x02, 0x28, 0x64};
    // The first group fails in framing or decoding, the last three are valid CONNECTs refused for
    // their target. Reaching oneself or the relay is not allowed at all, so it gives
    // permissionDenied, while an unreserved peer gives noReservation. The overlong length has 12
    // bytes, more than a varint may have.
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        status expected;
    } cases[] = {
        {"garbage", {0x03, 0xff, 0xff, 0xff}, status::malformedMessage},
        {"length over the limit", {0x81, 0x20}, status::malformedMessage},
        {"overlong length", std::vector<uint8_t>(12, 0xff), status::malformedMessage},
        {"no type", missingType, status::malformedMessage},
        {"connect without peer", encodeFrame(hopOf(hopType::connect)), status::malformedMessage},
        {"status as a request", encodeFrame(statusOk), status::unexpectedMessage},
        {"connect to the caller itself", connectTo(mallory.id()), status::permissionDenied},
        {"connect to the relay", connectTo(relayNode.id()), status::permissionDenied},
        {"connect to a stranger", connectTo(b.id()), status::noReservation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All streams share Mallory's one connection, so a relay that dropped the connection on a
        // bad request would fail the following case.
        auto stream = mallory.h->newStream(relayNode.id(), {std::string(hopProtocolId)});
        ASSERT_TRUE(stream) << stream.error().message();
        ASSERT_FALSE(writeFrame(*stream, c.bytes));
        auto answer = readHop(*stream);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, hopType::status);
        EXPECT_EQ(answer->status, c.expected);
    }
    // A stream that ends before its request is dropped quietly.
    {
        auto stream = mallory.h->newStream(relayNode.id(), {std::string(hopProtocolId)});
        ASSERT_TRUE(stream);
        ASSERT_FALSE(stream->closeWrite());
        // No answer is expected: readHop comes back empty when the stream ends without a frame.
        EXPECT_FALSE(readHop(*stream));
    }
    // The relay still serves everyone.
    ASSERT_TRUE(reserveOn(b, relayNode));
    // The peer that sent the bad requests is served too, so they cost it neither its connection
    // nor its access.
    EXPECT_FALSE(mallory.h->connect(b.id(), {relayNode.circuitTo(b.id())}, safetyTimeout));
}

TEST(Relay, RequestsOverARelayedConnectionAreRefused) {
    auto relayNode = makeRelay();
    auto a = makeNode();
    // B needs the relay service itself, so that it handles HOP streams and can give the refusal
    // tested on the wire.
    auto b = makeNode({true, serviceOptions{}});  // B relays too
    ASSERT_TRUE(reserveOn(b, relayNode));
    ASSERT_FALSE(a.h->connect(b.id(), {relayNode.circuitTo(b.id())}, safetyTimeout));

    // A's only connection to B is relayed: asking B for a reservation over it is refused at
    // A already, and B refuses it on the wire too.
    auto viaClient = reserve(*a.h, a.client, b.id(), {}, safetyTimeout);
    ASSERT_FALSE(viaClient);
    EXPECT_EQ(viaClient.error(), make_error_code(errc::relayedConnection));
    // Goes around A's client, whose own check would stop the request before it was sent, to see
    // what B answers.
    auto stream = a.h->newStream(b.id(), {std::string(hopProtocolId)});
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_FALSE(writeFrame(*stream, encodeFrame(hopOf(hopType::reserve))));
    auto answer = readHop(*stream);
    ASSERT_TRUE(answer);
    // B answers with a status and does not just drop the stream, so a client without the local
    // check still learns the reason.
    EXPECT_EQ(answer->status, status::permissionDenied);
}

}  // namespace
}  // namespace p2p::relay
