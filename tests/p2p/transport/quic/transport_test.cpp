/*
 * Runs real QUIC connections over loopback sockets and checks who is let in, how streams and
 * connections end, and what stray datagrams do. Typically the dialling and accepting sides are
 * separate coroutines handed to run together, which write their results to locals that are checked
 * once run returns. Tests that start from an established connection build a pair, whose
 * constructor performs the dial and the accept. The idle-timeout test instead gives the server its
 * own io_context and thread, so that it can be halted while the client continues.
 */
#include "p2p/transport/quic/transport.hpp"

#include "p2p/transport/quic/connection.hpp"
#include "p2p/transport/quic/errors.hpp"
#include "tests/p2p/transport/quic/quic_test_util.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

namespace p2p::quic {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using dialResult = std::tuple<error_code, connectionPtr>;

// Listens on port 0, so the real port has to be read from the listener's address. A failure is
// recorded and gives a null listener.
listenerPtr listenOn(peer& p) {
    auto l = p.transport->listen(loopbackAny());
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : nullptr;
}

multiaddr toQuicAddressForTest(const asio::ip::udp::endpoint& endpoint) {
    return multiaddr::fromString("/ip4/127.0.0.1/udp/" + std::to_string(endpoint.port()) + "/quic-v1")
        .value();
}

// Gives 0 for an address without a UDP port.
uint16_t portOf(const multiaddr& address) {
    return address.port(multiaddrProtocol::udp).value_or(0);
}

asio::ip::udp::endpoint udpOf(const multiaddr& address) {
    return {asio::ip::make_address("127.0.0.1"), portOf(address)};
}

TEST(QuicTransport, HandshakeAuthenticatesBothPeersInBothDirections) {
    asio::io_context io;
    auto a = makePeer(io);
    auto b = makePeer(io);
    auto listenerA = listenOn(a);
    auto listenerB = listenOn(b);
    connectionPtr outAB, inAB, outBA, inBA;
    // The two dials cross on one io_context: b dials a while a dials b, and both peers are already
    // listening when they start.
    run(io, {
                [&]() -> awaitable<void> {
                    auto [ec, c] = co_await b.transport->asyncDial(listenerA->address(), a.id());
                    EXPECT_FALSE(ec) << ec.message();
                    outAB = c;
                },
                [&]() -> awaitable<void> {
                    auto [ec, c] = co_await listenerA->asyncAccept();
                    EXPECT_FALSE(ec) << ec.message();
                    inAB = c;
                },
                [&]() -> awaitable<void> {
                    // With the peer's /p2p suffix, as canDial allows.
                    auto withPeer =
                        multiaddr::fromString(listenerB->address().toString() + "/p2p/" + b.id().toString());
                    auto [ec, c] = co_await a.transport->asyncDial(withPeer.value(), b.id());
                    EXPECT_FALSE(ec) << ec.message();
                    outBA = c;
                },
                [&]() -> awaitable<void> {
                    auto [ec, c] = co_await listenerB->asyncAccept();
                    EXPECT_FALSE(ec) << ec.message();
                    inBA = c;
                },
            });
    ASSERT_TRUE(outAB && inAB && outBA && inBA);
    EXPECT_EQ(outAB->remotePeer(), a.id());
    EXPECT_EQ(outAB->localPeer(), b.id());
    EXPECT_EQ(inAB->remotePeer(), b.id());
    EXPECT_EQ(inAB->localPeer(), a.id());
    EXPECT_EQ(outBA->remotePeer(), b.id());
    EXPECT_EQ(inBA->remotePeer(), a.id());
    ASSERT_TRUE(inAB->remotePublicKey());
    // The key and the peer ID must agree: hashing out an ID from the key has to give the same one
    // that remotePeer reports.
    EXPECT_EQ(inAB->remotePublicKey()->toPeerId(), b.id());
    EXPECT_EQ(outAB->dir(), direction::outbound);
    EXPECT_EQ(inAB->dir(), direction::inbound);
    EXPECT_EQ(outAB->remoteAddress(), listenerA->address());
    // QUIC brings its own encryption and streams, so no separate security or muxer protocol is
    // named.
    EXPECT_EQ(outAB->securityProtocol(), "");
    EXPECT_EQ(outAB->muxerProtocol(), "");
    // Dials leave from the dialler's listening socket, so the listener sees that port.
    EXPECT_EQ(outAB->localAddress(), listenerB->address());
    EXPECT_EQ(inAB->remoteAddress(), listenerB->address());
    EXPECT_FALSE(outAB->isClosed());
}

// Makes one failing and one good dial to the same listener while a single accept is waiting. If
// the failed attempt were handed out, the accept would take it and the echo on the good connection
// would have no partner.
TEST(QuicTransport, DialFailsWhenThePeerIsNotTheExpectedOne) {
    asio::io_context io;
    auto a = makePeer(io);
    auto b = makePeer(io);
    auto stranger = makePeer(io);
    auto listener = listenOn(a);
    connectionPtr accepted;
    error_code wrongDial, rightDial, echoed;
    run(io, {
                [&]() -> awaitable<void> {
                    // The address is a's but the expected ID is the stranger's, so the peer that
                    // answers proves the wrong identity.
                    auto [ec, c] = co_await b.transport->asyncDial(listener->address(), stranger.id());
                    wrongDial = ec;
                    EXPECT_FALSE(c);
                    // The listener must not hand out the refused attempt: the next accepted
                    // connection is this one, and it works.
                    std::tie(rightDial, c) = co_await b.transport->asyncDial(listener->address(), a.id());
                    if (rightDial) co_return;
                    auto [openError, s] = co_await c->asyncOpenStream();
                    EXPECT_FALSE(openError);
                    // writeAll also ends our direction, which lets echo stop reading and end its
                    // own side, and that in turn ends readAll. The reply waits unread until
                    // writing is done, which suits a payload as small as this one.
                    co_await writeAll(s, pattern(1000, 1));
                    auto [readError, back] = co_await readAll(s);
                    echoed = readError;
                    EXPECT_EQ(back, pattern(1000, 1));
                },
                [&]() -> awaitable<void> {
                    auto [ec, c] = co_await listener->asyncAccept();
                    accepted = c;
                    if (ec) co_return;
                    auto [acceptError, s] = co_await c->asyncAcceptStream();
                    if (!acceptError) co_await echo(s);
                },
            });
    EXPECT_EQ(wrongDial, errc::peerIdMismatch);
    EXPECT_FALSE(rightDial) << rightDial.message();
    EXPECT_FALSE(echoed) << echoed.message();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->remotePeer(), b.id());
}

// Spoils one property of the server's certificate per case and leaves the rest at the defaults, so
// a refusal can be traced to that property.
TEST(QuicTransport, ServerCertificatesThatDoNotProveThePeerAreRefused) {
    struct certCase {
        const char* name;
        tls::certificateOptions options;
    };
    std::vector<certCase> cases(4);
    cases[0].name = "no libp2p extension";
    cases[0].options.omitExtension = true;
    cases[1].name = "host key signature corrupted";
    cases[1].options.corruptSignature = true;
    cases[2].name = "self-signature corrupted";
    cases[2].options.corruptSelfSignature = true;
    cases[3].name = "expired";
    // The validity period ran from 48 to 24 hours ago, so it ended a full day before the test.
    cases[3].options.notBefore = std::chrono::system_clock::now() - 48h;
    cases[3].options.notAfter = std::chrono::system_clock::now() - 24h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto server = makePeer(io, testConfig(), c.options);
        auto client = makePeer(io);
        auto listener = listenOn(server);
        error_code dialed;
        // Nobody accepts here, because the verdict under test is the client's own and is reached
        // during its dial.
        run(io, {[&]() -> awaitable<void> {
                std::tie(dialed, std::ignore) =
                    co_await client.transport->asyncDial(listener->address(), server.id());
            }});
        EXPECT_EQ(dialed, errc::badCertificate) << dialed.message();
    }
}

// The mirror image of the previous test: the client presents the bad certificate and the server
// has to refuse it.
TEST(QuicTransport, ServerRefusesAClientWithoutAValidCertificate) {
    asio::io_context io;
    auto server = makePeer(io);
    tls::certificateOptions bad;
    bad.omitExtension = true;
    auto client = makePeer(io, testConfig(), bad);
    auto good = makePeer(io);
    auto listener = listenOn(server);
    error_code clientEnd;
    connectionPtr accepted, goodConnection;
    run(io, {
                [&]() -> awaitable<void> {
                    // TLS 1.3 lets the client finish before the server has checked its
                    // certificate; the refusal then ends the connection.
                    auto [ec, c] = co_await client.transport->asyncDial(listener->address(), server.id());
                    if (ec) {
                        clientEnd = ec;
                    } else {
                        // When the dial has succeeded, waiting for a stream that never comes is
                        // how the client learns that the connection was ended.
                        std::tie(clientEnd, std::ignore) = co_await c->asyncAcceptStream();
                    }
                    // A well-behaved client after it is the first one accepted.
                    std::tie(ec, goodConnection) =
                        co_await good.transport->asyncDial(listener->address(), server.id());
                    EXPECT_FALSE(ec) << ec.message();
                },
                [&]() -> awaitable<void> {
                    // Accepts just once, so a refused client that slipped through would be found
                    // here in place of the good one.
                    auto [ec, c] = co_await listener->asyncAccept();
                    EXPECT_FALSE(ec);
                    accepted = c;
                },
            });
    // Both codes are accepted because the refusal can arrive while the client is still dialling or
    // after its dial has succeeded.
    EXPECT_TRUE(clientEnd == errc::handshakeFailed || clientEnd == errc::peerError) << clientEnd.message();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->remotePeer(), good.id());
}

// A connected pair on one io_context.
struct pair {
    // Declared first, so it exists before the initialisers that use it and, as members are
    // destroyed in reverse order, outlives the peers, the listener and the connections.
    asio::io_context io;
    peer a, b;
    listenerPtr listener;
    connectionPtr client, server;  // client: b dialled a

    // A constructor cannot use the ASSERT macros, so a failed dial or accept is only recorded and
    // leaves its pointer null. Tests check client and server before using them.
    explicit pair(config cfg = testConfig())
        : a(makePeer(io, cfg)), b(makePeer(io, cfg)), listener(listenOn(a)) {
        run(io, {
                    [&]() -> awaitable<void> {
                        auto [ec, c] = co_await b.transport->asyncDial(listener->address(), a.id());
                        EXPECT_FALSE(ec) << ec.message();
                        client = c;
                    },
                    [&]() -> awaitable<void> {
                        auto [ec, c] = co_await listener->asyncAccept();
                        EXPECT_FALSE(ec) << ec.message();
                        server = c;
                    },
                });
    }
};

// Sends seven useless datagrams to the listening port, then requires three things of that same
// port: a stream on the existing connection still echoes, a new client still gets in, and the
// unknown version is answered.
TEST(QuicTransport, GarbageDatagramsDisturbNeitherConnectionsNorTheListener) {
    pair p;
    ASSERT_TRUE(p.client && p.server);
    asio::ip::udp::socket raw(p.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto target = udpOf(p.listener->address());
    // An empty datagram, a single byte, and noise both short and longer than a usual packet.
    std::vector<bytes> garbage = {
        {},
        {0x00},
        pattern(40, 6),
        pattern(2000, 7),
    };
    bytes shortHeader = pattern(60, 8);
    shortHeader[0] = 0x40;  // a 1-RTT packet for a connection ID nobody has
    garbage.push_back(shortHeader);
    // QUIC clients pad datagrams carrying an Initial to at least 1200 bytes; a shorter one could
    // be dropped for its size before its contents mattered.
    bytes initial = pattern(1200, 9);
    initial[0] = 0xc0;  // an Initial of QUIC v1 whose contents are noise
    // Bytes 1 to 4 hold the version, here 1, and byte 5 the length of the destination connection
    // ID.
    initial[1] = initial[2] = initial[3] = 0;
    initial[4] = 1;
    initial[5] = 8;
    garbage.push_back(initial);
    bytes unknownVersion = pattern(1200, 10);
    unknownVersion[0] = 0xc0;
    unknownVersion[1] = unknownVersion[2] = unknownVersion[3] = unknownVersion[4] = 0x1a;  // reserved
    unknownVersion[5] = 8;
    // The length of the source connection ID follows the destination ID: 6 bytes of header and 8
    // of ID put it at index 14.
    unknownVersion[14] = 8;
    garbage.push_back(unknownVersion);
    // These wait in the listener's socket until run drives the io_context, so they are handled
    // alongside the traffic started below.
    for (const auto& datagram : garbage) raw.send_to(asio::buffer(datagram), target);

    bytes versionNegotiation(1500);
    size_t negotiationSize = 0;
    auto third = makePeer(p.io);
    connectionPtr accepted, thirdConnection;
    bytes back;
    run(p.io, {
                  [&]() -> awaitable<void> {
                      asio::ip::udp::endpoint from;
                      // Receives a single datagram, so the first reply to reach this socket must
                      // be the Version Negotiation packet. If no reply came, run would report the
                      // task at its deadline.
                      auto [ec, n] = co_await raw.async_receive_from(asio::buffer(versionNegotiation), from,
                                                                     useAwaitable);
                      EXPECT_FALSE(ec);
                      negotiationSize = n;
                  },
                  [&]() -> awaitable<void> {
                      auto [ec, s] = co_await p.client->asyncOpenStream();
                      if (!s) co_return;
                      // Writing and reading run side by side, so the echo can drain back while the
                      // 100000 bytes are still going out. The results come in operand order: the
                      // write's error, then the read's error and bytes.
                      auto [written, read] = co_await (writeAll(s, pattern(100000, 11)) && readAll(s));
                      back = std::move(read.second);
                  },
                  [&]() -> awaitable<void> {
                      auto [ec, s] = co_await p.server->asyncAcceptStream();
                      if (!s) co_return;
                      co_await echo(s);
                  },
                  [&]() -> awaitable<void> {
                      error_code ec;
                      std::tie(ec, thirdConnection) =
                          co_await third.transport->asyncDial(p.listener->address(), p.a.id());
                      EXPECT_FALSE(ec) << ec.message();
                  },
                  [&]() -> awaitable<void> {
                      auto [ec, c] = co_await p.listener->asyncAccept();
                      EXPECT_FALSE(ec) << ec.message();
                      accepted = c;
                  },
              });
    EXPECT_EQ(back, pattern(100000, 11));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->remotePeer(), third.id());
    // The unknown version got a Version Negotiation packet offering QUIC v1 (RFC 9000 section 17.2.1).
    ASSERT_GE(negotiationSize, 7u + 8 + 8 + 4);
    // The 27 bytes required above are the first byte, 4 of version, two length bytes, two
    // connection IDs of 8 bytes and one offered version of 4.
    EXPECT_EQ(versionNegotiation[0] & 0x80, 0x80);
    // A version field of zero is what marks the packet as Version Negotiation.
    EXPECT_EQ(bytes(versionNegotiation.begin() + 1, versionNegotiation.begin() + 5), bytes({0, 0, 0, 0}));
    // Looks at the last four bytes only, so QUIC v1 has to be the final entry if several versions
    // are offered.
    bytes offered(versionNegotiation.begin() + static_cast<std::ptrdiff_t>(negotiationSize) - 4,
                  versionNegotiation.begin() + static_cast<std::ptrdiff_t>(negotiationSize));
    EXPECT_EQ(offered, bytes({0, 0, 0, 1}));
    EXPECT_FALSE(p.client->isClosed());
}

// A stream dropped without close() is reset, so that it gives its credit and its slot back
// (yamux streams leave that to close(); the shared reset behaviour is in
// tests/p2p/transport/stream_conformance_test.cpp).
TEST(QuicTransport, ADroppedStreamHandleReachesThePeerAsAReset) {
    pair p;
    ASSERT_TRUE(p.client && p.server);
    error_code afterDrop, peerWrite;
    run(p.io, {
                  [&]() -> awaitable<void> {
                      auto [ec, s] = co_await p.client->asyncOpenStream();
                      if (ec) co_return;
                      EXPECT_FALSE(co_await s->asyncWrite(asio::buffer("0123456789", 10)));
                      // Wait for the peer's one-byte answer, so it has read our ten bytes.
                      bytes one(1);
                      auto [answered, n] = co_await s->asyncReadSome(asio::buffer(one));
                      EXPECT_FALSE(answered) << answered.message();
                      // Lets go of the stream with neither close nor asyncCloseWrite, while the
                      // connection stays open.
                      s.reset();
                  },
                  [&]() -> awaitable<void> {
                      auto [ec, s] = co_await p.server->asyncAcceptStream();
                      if (ec) co_return;
                      bytes buffer(10);
                      // Takes exactly the ten bytes that were sent, so that the next read has no
                      // data left to return and can only report how the stream ended.
                      EXPECT_FALSE(co_await asyncReadExact(*s, asio::buffer(buffer)));
                      EXPECT_FALSE(co_await s->asyncWrite(asio::buffer("!", 1)));
                      std::tie(afterDrop, std::ignore) = co_await s->asyncReadSome(asio::buffer(buffer));
                      // STOP_SENDING stops our writes too, at the latest after a few.
                      bytes chunk(64 * 1024);
                      // Early writes may still succeed before the stop request has been processed.
                      // The loop ends at the first error, and the bound of 1000 chunks, about 65
                      // MB, keeps it finite if none comes.
                      for (int i = 0; i < 1000 && !peerWrite; ++i) {
                          peerWrite = co_await s->asyncWrite(asio::buffer(chunk));
                      }
                  },
              });
    EXPECT_EQ(afterDrop, errc::streamReset) << afterDrop.message();
    EXPECT_EQ(peerWrite, errc::streamReset) << peerWrite.message();
    // The reset must end the one stream and leave the connection that carried it usable.
    EXPECT_FALSE(p.client->isClosed());
}

TEST(QuicTransport, KeepAliveHoldsAnIdleConnectionOpen) {
    config cfg = testConfig();
    // Four keep-alive intervals fit into one idle timeout, so a PING that is delayed or lost does
    // not end the connection by itself.
    cfg.idleTimeout = 1s;
    cfg.keepAlive = 250ms;
    // Both peers get this configuration, so either end would drop the connection after a second of
    // silence.
    pair p(cfg);
    ASSERT_TRUE(p.client && p.server);
    bytes back;
    run(p.io, {
                  [&]() -> awaitable<void> {
                      // Three idle timeouts with nothing to send but keep-alive PINGs.
                      asio::steady_timer idle(p.io, 3s);
                      co_await idle.async_wait(useAwaitable);
                      auto [ec, s] = co_await p.client->asyncOpenStream();
                      // On failure this leaves back empty, and the comparison after run then fails
                      // the test.
                      if (!s) co_return;
                      EXPECT_FALSE(ec) << ec.message();
                      if (ec) co_return;
                      auto [written, read] = co_await (writeAll(s, pattern(1000, 12)) && readAll(s));
                      back = std::move(read.second);
                  },
                  [&]() -> awaitable<void> {
                      auto [ec, s] = co_await p.server->asyncAcceptStream();
                      if (!s) co_return;
                      EXPECT_FALSE(ec) << ec.message();
                      if (!ec) co_await echo(s);
                  },
              });
    EXPECT_EQ(back, pattern(1000, 12));
}

TEST(QuicTransport, IdleTimeoutEndsAConnectionToAVanishedPeer) {
    config cfg = testConfig();
    cfg.idleTimeout = 1s;
    cfg.keepAlive = 250ms;  // our PINGs go unanswered and must not keep the connection alive
    // Separate contexts are what let the server be stopped while the client's timers and socket
    // keep working.
    asio::io_context clientIo, serverIo;
    auto server = makePeer(serverIo, cfg);
    auto client = makePeer(clientIo, cfg);
    auto listener = listenOn(server);
    connectionPtr accepted;
    // Only queues the accept; it starts when the server's thread runs the context.
    asio::co_spawn(
        serverIo,
        [&]() -> awaitable<void> { std::tie(std::ignore, accepted) = co_await listener->asyncAccept(); },
        asio::detached);
    // Keeps run from returning if the server momentarily has nothing to wait for, so that it goes
    // quiet when stop is called and not before.
    auto work = asio::make_work_guard(serverIo);
    std::thread serverThread([&] { serverIo.run(); });

    connectionPtr dialed;
    run(clientIo, {[&]() -> awaitable<void> {
            std::tie(std::ignore, dialed) =
                co_await client.transport->asyncDial(listener->address(), server.id());
        }});
    // The server stops processing anything: to the client it has vanished without a word.
    serverIo.stop();
    // After the join no other thread touches the server's objects. They stay alive to the end of
    // the test, so nothing is closed and the client is sent no goodbye.
    serverThread.join();
    ASSERT_TRUE(dialed);

    error_code ended;
    auto start = std::chrono::steady_clock::now();
    // The wait for a stream reports why the connection ended. The limit of 10 seconds leaves ample
    // room for a one-second timeout and fails sooner than the default of 60.
    run(clientIo,
        {[&]() -> awaitable<void> { std::tie(ended, std::ignore) = co_await dialed->asyncAcceptStream(); }},
        10s);
    EXPECT_EQ(ended, errc::idleTimeout) << ended.message();
    // The idle period counts from before start was taken, so slightly less than the full second
    // may be left; 900 ms allows for that and still rules out an immediate close.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_TRUE(dialed->isClosed());
}

// Closes the listener while a connection it accepted is open, then uses both: accepting must fail
// at once, and the connection must still open and echo a new stream.
TEST(QuicTransport, ClosedListenerRefusesButItsConnectionsLiveOn) {
    pair p;
    ASSERT_TRUE(p.client && p.server);
    p.listener->close();
    error_code acceptAfterClose;
    bytes back;
    run(p.io, {
                  [&]() -> awaitable<void> {
                      // This has to complete with an error; if it kept waiting, run would not
                      // finish before its deadline.
                      std::tie(acceptAfterClose, std::ignore) = co_await p.listener->asyncAccept();
                  },
                  [&]() -> awaitable<void> {
                      auto [ec, s] = co_await p.client->asyncOpenStream();
                      if (!s) co_return;
                      auto [written, read] = co_await (writeAll(s, pattern(2000, 13)) && readAll(s));
                      back = std::move(read.second);
                  },
                  [&]() -> awaitable<void> {
                      auto [ec, s] = co_await p.server->asyncAcceptStream();
                      if (!s) co_return;
                      co_await echo(s);
                  },
              });
    EXPECT_EQ(acceptAfterClose, asio::error::operation_aborted);
    EXPECT_EQ(back, pattern(2000, 13));
}

// Sends bytes that belong to no connection through the transport and checks at a plain socket that
// they arrive unchanged and from the listener's port.
TEST(QuicTransport, RawDatagramsLeaveFromTheListeningPort) {
    asio::io_context io;
    auto a = makePeer(io);
    auto listener = listenOn(a);
    asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto rawAddress = toQuicAddressForTest(raw.local_endpoint());
    const bytes payload = pattern(33, 14);
    // The io_context is never run in this test, so the datagram has to leave during the call
    // itself; otherwise the blocking receive below would wait forever.
    EXPECT_FALSE(a.transport->sendDatagram(rawAddress, payload));
    // Larger than the 33-byte payload, so added bytes would show up in the comparison as well as
    // missing ones.
    bytes received(100);
    asio::ip::udp::endpoint from;
    size_t size = raw.receive_from(asio::buffer(received), from);
    received.resize(size);
    EXPECT_EQ(received, payload);
    EXPECT_EQ(from.port(), portOf(listener->address()));
    // An address that is not QUIC over UDP is reported through the returned code.
    EXPECT_EQ(a.transport->sendDatagram(multiaddr::fromString("/ip4/127.0.0.1/tcp/1").value(), payload),
              errc::unsupportedAddress);
}

// A dial to a peer that never answers can be given up by its caller. (Cancelled accepts and
// reads are in tests/p2p/transport/stream_conformance_test.cpp.)
TEST(QuicTransport, ADialToASilentPeerCanBeGivenUp) {
    asio::io_context io;
    auto a = makePeer(io);
    auto silent = makePeer(io);
    // A bound socket that is never read: the dial's packets are accepted by the system, and
    // nothing replies or reports the port as closed.
    asio::ip::udp::socket hole(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    bool dialGivenUp = false;
    run(io, {[&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Fires as soon as the io_context gets to it: the dial has sent its Initial and
            // waits for an answer that never comes.
            asio::steady_timer patience(ex, std::chrono::steady_clock::duration::zero());
            // The operator cancels the slower side and waits for it to finish too, so the dial
            // must respond to cancellation for this to complete promptly.
            auto waits = silent.transport->asyncDial(toQuicAddressForTest(hole.local_endpoint()), a.id()) ||
                         patience.async_wait(useAwaitable);
            auto outcome = co_await std::move(waits);
            // Index 1 is the second operand, the timer; 0 would mean that the dial finished first.
            dialGivenUp = outcome.index() == 1;
        }});
    EXPECT_TRUE(dialGivenUp);
}

}  // namespace
}  // namespace p2p::quic
