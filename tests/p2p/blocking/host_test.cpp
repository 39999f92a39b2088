/*
 * Runs real hosts in one process and checks what a caller of the blocking interface sees:
 * identify, streams, caps on handlers and streams, deadlines, trimming, dial errors and shutdown.
 * Most tests build two hosts, register a handler on b, connect from a and then open streams that
 * the echo handler serves on a thread of b. Calls such as connect, write and close return an error
 * code that is true on failure, so ASSERT_FALSE around them means success. What a host knows of
 * another sits in its peer store, which identify fills, so a test must wait for identify on the
 * side whose store it reads. Raw swarm and host internals are reached only through coroutines run
 * on the network thread.
 */
#include "p2p/blocking/host_builder.hpp"

#include "p2p/host/errors.hpp"
#include "p2p/negotiate/multistream.hpp"
#include "p2p/protocol/identify/message.hpp"
#include "p2p/protocol/ping/ping.hpp"
#include "p2p/security/noise/errors.hpp"
#include "p2p/security/tls/errors.hpp"
#include "tests/p2p/blocking/host_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace p2p {
namespace {

using namespace p2p::testing;
using clock = std::chrono::steady_clock;

constexpr std::string_view echoProtocol = "/test/echo/1.0.0";

// Echo streams opened one after another, from each of `from` in turn, to `to`.
struct echoStreams {
    std::vector<blockingStream> open;  // the streams that echoed a byte, still open
    bool refused = false;              // one was not opened, or failed its write or read
    error_code readError;              // why its read failed, when it got that far
};

// Takes the openers in turn: with two hosts and six attempts, 0, 2 and 4 come from the first and
// 1, 3 and 5 from the second. Stops at the first failure, so `open` holds the streams granted
// before any refusal. `from` must not be empty, since its size is the divisor.
echoStreams openEchoStreams(const std::vector<host*>& from, const peerId& to, int attempts) {
    echoStreams out;
    for (int i = 0; i < attempts; ++i) {
        auto s = from[static_cast<size_t>(i) % from.size()]->newStream(to, {std::string(echoProtocol)});
        std::array<uint8_t, 1> byte{7};
        // A stream that was handed out may still be refused afterwards, so a failed write counts
        // the same as a failed open. readError stays unset here.
        if (!s || s->write(byte)) {
            out.refused = true;
            break;
        }
        // Only the echoed byte proves that a handler is serving the stream; the open and the write
        // can both succeed before a reset arrives.
        if (auto got = s->read(byte); got.ec) {
            out.refused = true;
            out.readError = got.ec;
            break;
        }
        // Kept rather than dropped, so that the stream goes on occupying its slot and its handler
        // thread while the next one is tried.
        out.open.push_back(std::move(*s));
    }
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool contains(const std::vector<multiaddr>& list, const multiaddr& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(Host, ConnectIdentifiesBothWays) {
    auto a = makeHost("test-a/1.0");
    auto b = makeHost("test-b/2.0");
    ASSERT_TRUE(a && b);
    b->setStreamHandler(std::string(echoProtocol), echo);
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));

    // The dialler has waited for identify.
    auto seenByA = a->peers().get(b->id());
    ASSERT_TRUE(seenByA);
    EXPECT_EQ(seenByA->agentVersion, "test-b/2.0");
    EXPECT_EQ(seenByA->protocolVersion, identify::defaultProtocolVersion);
    // The echo protocol comes from the handler set above; the other three are announced by the
    // host without the test registering them.
    for (auto p : {echoProtocol, identify::protocolId, identify::pushProtocolId, ping::protocolId})
        EXPECT_TRUE(contains(seenByA->protocols, p)) << p;
    ASSERT_TRUE(seenByA->key);
    // The key learned through identify must hash to the very peer ID that was dialled.
    EXPECT_EQ(seenByA->key->toPeerId(), b->id());
    for (const auto& address : b->listenAddresses()) EXPECT_TRUE(contains(seenByA->addresses, address));

    // The connect above waited on a's side only. b learns about a through its own identify
    // exchange, which may still be running, so b's store is read after this wait.
    b->waitForIdentify(a->id(), safetyTimeout);
    auto seenByB = b->peers().get(a->id());
    ASSERT_TRUE(seenByB);
    EXPECT_EQ(seenByB->agentVersion, "test-a/1.0");
    // The handler was registered on b alone, so a must not be listed as speaking echo.
    EXPECT_FALSE(contains(seenByB->protocols, echoProtocol));

    // Each side learned the address the other sees it at.
    auto fromA = a->connectionsToPeer(b->id());
    auto fromB = b->connectionsToPeer(a->id());
    ASSERT_EQ(fromA.size(), 1u);
    ASSERT_EQ(fromB.size(), 1u);
    EXPECT_EQ(fromA[0].dir, direction::outbound);
    EXPECT_EQ(fromB[0].dir, direction::inbound);
    EXPECT_EQ(fromA[0].remoteAddress.valueFor(multiaddrProtocol::ip4), "127.0.0.1");
    // An observed address is what the other side reports: b sees a at fromB[0].remoteAddress, a's
    // outgoing port included, and a must have been told exactly that.
    EXPECT_TRUE(contains(a->observedAddresses(), fromB[0].remoteAddress));
    EXPECT_TRUE(contains(b->observedAddresses(), fromA[0].remoteAddress));

    // A second connect reuses the connection.
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    EXPECT_EQ(a->connectionsToPeer(b->id()).size(), 1u);
}

TEST(Host, StreamsRunOverQuicAsOverTcp) {
    auto quicToo = [] {
        auto options = testOptions();
        // Added beside the TCP address of testOptions, so each of these hosts listens on both
        // transports.
        options.listenAddresses.push_back(multiaddr::fromString("/ip4/127.0.0.1/udp/0/quic-v1").value());
        return makeHost(std::move(options));
    };
    auto a = quicToo();
    auto b = quicToo();
    ASSERT_TRUE(a && b);
    b->setStreamHandler(std::string(echoProtocol), echo);
    // Dialling with the full list could succeed over TCP and prove nothing about QUIC, so only the
    // QUIC address is handed to connect.
    std::vector<multiaddr> quicOnly;
    for (const auto& address : b->listenAddresses())
        if (address.hasProtocol(multiaddrProtocol::quicV1)) quicOnly.push_back(address);
    ASSERT_EQ(quicOnly.size(), 1u);
    ASSERT_FALSE(a->connect(b->id(), quicOnly, safetyTimeout));
    auto conns = a->connectionsToPeer(b->id());
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(conns[0].remoteAddress.hasProtocol(multiaddrProtocol::quicV1))
        << conns[0].remoteAddress.toString();
    EXPECT_EQ(a->peers().get(b->id())->agentVersion, "test-host/1.0") << "identify ran over QUIC";

    auto stream = a->newStream(b->id(), {std::string(echoProtocol)});
    ASSERT_TRUE(stream) << stream.error().message();
    auto payload = pattern(300'000, 5);
    // Writes while the main thread reads, because the echo handler stops reading once its own
    // writes block. The checks inside are EXPECT, so closeWrite is still tried after a failed
    // write and the reader can reach an end.
    std::thread writer([&] {
        EXPECT_FALSE(stream->write(payload));
        EXPECT_FALSE(stream->closeWrite());
    });
    // Returns once b ends its side: closeWrite gives the echo handler an end of stream, it leaves
    // its loop and closes. readAll turns that end into an empty error code.
    auto [received, ec] = readAll(*stream);
    // Joined ahead of the checks, because a std::thread destroyed while joinable terminates the
    // process.
    writer.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(received, payload);
    EXPECT_TRUE(a->ping(b->id()));
}

TEST(Host, PingMeasuresARoundTrip) {
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    for (int i = 0; i < 3; ++i) {
        auto rtt = a->ping(b->id());
        ASSERT_TRUE(rtt) << rtt.error().message();
        // Zero would mean that nothing was measured, even on loopback.
        EXPECT_GT(rtt->count(), 0);
    }
}

TEST(Host, BlockingStreamsEchoAMegabyteWhileBothDirectionsRun) {
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    b->setStreamHandler(std::string(echoProtocol), echo);
    // No connect first: newStream dials the addresses the peer store knows.
    a->peers().addAddresses(b->id(), b->listenAddresses());
    // b has no handler for the first name, so negotiation has to move on to the second; protocol()
    // below tells which one was settled on.
    auto stream = a->newStream(b->id(), {"/test/missing/1.0.0", std::string(echoProtocol)});
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(stream->protocol(), echoProtocol);
    EXPECT_EQ(stream->remotePeer(), b->id());
    auto conns = a->connectionsToPeer(b->id());
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(stream->remoteAddress(), conns[0].remoteAddress);

    auto payload = pattern(1024 * 1024, 3);
    // The writer runs on its own thread while this one reads: the echo would stall on
    // flow control if we wrote everything before reading.
    std::thread writer([&] {
        // The payload is 1,048,576 bytes, so this makes ten writes of 100,000 and a last one of
        // 48,576, the minimum keeping the final span inside the buffer.
        for (size_t at = 0; at < payload.size(); at += 100'000) {
            auto part = std::span(payload).subspan(at, std::min<size_t>(100'000, payload.size() - at));
            ASSERT_FALSE(stream->write(part));
        }
        ASSERT_FALSE(stream->closeWrite());
    });
    auto [received, ec] = readAll(*stream);
    writer.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(received, payload);
    EXPECT_FALSE(stream->close());
}

TEST(Host, CloseWhileAnotherThreadReadsLeavesTheEndToTheReader) {
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    b->setStreamHandler(std::string(echoProtocol), echo);
    // Nothing has told a where b listens, so opening by peer ID alone must fail. The connect that
    // follows supplies the addresses.
    auto stream = a->newStream(b->id(), {std::string(echoProtocol)});
    ASSERT_FALSE(stream) << "no address known yet";
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    stream = a->newStream(b->id(), {std::string(echoProtocol)});
    ASSERT_TRUE(stream);
    auto payload = pattern(100, 9);
    ASSERT_FALSE(stream->write(payload));
    gate echoed;
    std::vector<uint8_t> received(payload.size());
    error_code tail;
    std::thread reader([&] {
        auto ec = readFull(*stream, received);
        // Opened even when the read failed, so the main thread goes on at once instead of waiting
        // out the safety timeout.
        echoed.open();
        if (ec) return;
        // Blocks until the remote ends its side, which it does once close() ended ours.
        tail = readAll(*stream).second;
    });
    ASSERT_TRUE(echoed.wait());
    // Runs while the reader is in, or about to enter, a read on the same stream. Close ends only
    // our side: the echo handler then sees the end and closes its own, and the reader must get
    // that clean end rather than an abort.
    EXPECT_FALSE(stream->close());
    reader.join();
    EXPECT_EQ(received, payload);
    // Empty only if the reader met an end of stream; a reset caused by close() would show up here.
    EXPECT_FALSE(tail) << tail.message();
}

TEST(Host, AHundredConcurrentStreams) {
    constexpr int streams = 100;
    auto a = makeHost();
    // All from one peer: its share of b's handler threads must hold them all.
    auto options = testOptions();
    options.maxHandlerThreadsPerPeer = streams;
    options.maxHandlerThreadsPerSource = streams;
    auto b = makeHost(std::move(options));
    ASSERT_TRUE(a && b);
    b->setStreamHandler(std::string(echoProtocol), echo);
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    std::vector<std::future<bool>> results;
    for (int i = 0; i < streams; ++i) {
        // The calls block, so each stream needs a thread of its own for the hundred to overlap.
        results.push_back(std::async(std::launch::async, [&, i] {
            auto stream = a->newStream(b->id(), {std::string(echoProtocol)});
            if (!stream) return false;
            // The index seeds the pattern, so bytes that strayed between streams would be noticed:
            // stream 0 begins 0, 31, 62 and stream 1 begins 1, 32, 63.
            auto payload = pattern(20'000, static_cast<uint8_t>(i));
            // Everything is written before the echo is read, which relies on 20,000 bytes fitting
            // into what the two directions can buffer. A much larger payload needs a separate
            // writer, as in the megabyte test.
            if (stream->write(payload) || stream->closeWrite()) return false;
            auto [received, ec] = readAll(*stream);
            stream->close();
            return !ec && received == payload;
        }));
    }
    int ok = 0;
    for (auto& r : results) ok += r.get() ? 1 : 0;
    EXPECT_EQ(ok, streams);
    // The streams share the one connection; none of the concurrent opens dialled another.
    EXPECT_EQ(a->connectionsToPeer(b->id()).size(), 1u);
}

// Opens a stream and checks that it fails: either at negotiation (the reset overtook the
// confirmation) or at the first read.
void expectRefused(host& from, const peerId& to, std::string_view protocol) {
    auto stream = from.newStream(to, {std::string(protocol)});
    if (!stream) return;
    std::array<uint8_t, 1> byte{};
    auto [n, ec] = stream->read(byte);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec);
    // An end of stream would mean that a handler took the stream and finished it normally. A
    // refusal has to read as a different error.
    EXPECT_NE(ec, asio::error::eof);
}

TEST(Host, HandlerThreadsAreCapped) {
    auto a = makeHost();
    auto options = testOptions();
    // A cap for the whole host. The shares per peer and per source keep their defaults, so the two
    // streams below must fit within those too.
    options.maxHandlerThreads = 2;
    auto b = makeHost(std::move(options));
    ASSERT_TRUE(a && b);
    counter started;
    b->setStreamHandler(std::string(echoProtocol), [&](blockingStream s) {
        started.add();
        echo(std::move(s));
    });
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    auto first = a->newStream(b->id(), {std::string(echoProtocol)});
    auto second = a->newStream(b->id(), {std::string(echoProtocol)});
    ASSERT_TRUE(first && second);
    // newStream can return before b's handler thread has run, so the counts are read only after
    // both handlers have reported in.
    ASSERT_TRUE(started.waitFor(2));
    EXPECT_EQ(b->runningHandlers(), 2u);

    expectRefused(*a, b->id(), echoProtocol);
    // Still two: the refused stream was turned away without its handler being entered.
    EXPECT_EQ(started.value(), 2u);

    // The refusal cost the working streams nothing.
    ASSERT_FALSE(first->write(pattern(10, 1)));
    ASSERT_FALSE(first->closeWrite());
    auto [received, ec] = readAll(*first);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(received, pattern(10, 1));
}

TEST(Host, OnePeerCannotTakeEveryHandlerThread) {
    auto greedy = makeHost();
    auto honest = makeHost();
    auto options = testOptions();
    // Four threads in all and two for one peer: when greedy holds its two, two remain that it
    // cannot reach.
    options.maxHandlerThreads = 4;
    options.maxHandlerThreadsPerPeer = 2;
    auto b = makeHost(std::move(options));
    ASSERT_TRUE(greedy && honest && b);
    counter started;
    b->setStreamHandler(std::string(echoProtocol), [&](blockingStream s) {
        started.add();
        echo(std::move(s));
    });
    ASSERT_FALSE(greedy->connect(b->id(), b->listenAddresses(), safetyTimeout));
    ASSERT_FALSE(honest->connect(b->id(), b->listenAddresses(), safetyTimeout));
    auto first = greedy->newStream(b->id(), {std::string(echoProtocol)});
    auto second = greedy->newStream(b->id(), {std::string(echoProtocol)});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(started.waitFor(2));
    EXPECT_EQ(b->runningHandlersFor(greedy->id()), 2u);

    // Its third stream is reset; the threads left over still serve another peer.
    expectRefused(*greedy, b->id(), echoProtocol);
    EXPECT_EQ(started.value(), 2u);
    // Comes from the same address as greedy but under another identity, so it shows that the limit
    // just hit belongs to the peer and not to the host.
    auto served = honest->newStream(b->id(), {std::string(echoProtocol)});
    ASSERT_TRUE(served);
    ASSERT_FALSE(served->write(pattern(10, 2)));
    ASSERT_FALSE(served->closeWrite());
    auto [received, ec] = readAll(*served);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(received, pattern(10, 2));
}

// Peers on loopback all come from 127.0.0.1: one source, however many identities.
TEST(Host, FreshIdentitiesFromOneAddressShareItsHandlerThreadsAndStreams) {
    // Each row makes one limit bind at 2 and puts the other out of reach. In the second row 64
    // threads per source exceeds the host's 16, and six streams stay well below both.
    struct testCase {
        const char* name;
        size_t threadsPerSource;
        size_t streamsPerSource;
    } cases[] = {{"handler threads", 2, 512}, {"inbound streams", 64, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = testOptions();
        options.maxHandlerThreads = 16;
        options.maxHandlerThreadsPerPeer = 8;
        options.maxHandlerThreadsPerSource = c.threadsPerSource;
        options.config.swarm.maxInboundStreamsPerSource = c.streamsPerSource;
        auto b = makeHost(std::move(options));
        auto first = makeHost();
        auto second = makeHost();
        ASSERT_TRUE(b && first && second);
        counter started;
        b->setStreamHandler(std::string(echoProtocol), [&](blockingStream s) {
            started.add();
            echo(std::move(s));
        });
        ASSERT_FALSE(first->connect(b->id(), b->listenAddresses(), safetyTimeout));
        ASSERT_FALSE(second->connect(b->id(), b->listenAddresses(), safetyTimeout));
        // Identify's streams may hold a stream slot for a moment: open until the first
        // refusal, then check that the source held no more than its share.
        auto [open, refused, readError] = openEchoStreams({first.get(), second.get()}, b->id(), 6);
        // The two openers make at most three attempts each, under the eight threads allowed to one
        // peer, so the refusal must come from what they share, their source address.
        EXPECT_TRUE(refused);
        EXPECT_GE(open.size(), 1u);
        EXPECT_LE(open.size(), 2u);
        // Counted by address rather than by peer ID, which adds up the handlers of both
        // identities.
        EXPECT_LE(b->runningHandlersFrom(p2p::hostOf(asio::ip::make_address("127.0.0.1"))), 2u);
    }
}

TEST(Host, InboundStreamsPerPeerAreCapped) {
    auto a = makeHost();
    auto options = testOptions();
    // Only this cap is lowered. Four attempts are enough to pass it even when identify holds no
    // slot.
    options.config.swarm.maxInboundStreamsPerPeer = 2;
    auto b = makeHost(std::move(options));
    ASSERT_TRUE(a && b);
    b->setStreamHandler(std::string(echoProtocol), echo);
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    // As above, identify's stream may hold one of the two slots for a moment.
    auto [open, refused, readError] = openEchoStreams({a.get()}, b->id(), 4);
    EXPECT_TRUE(refused);
    EXPECT_GE(open.size(), 1u);
    EXPECT_LE(open.size(), 2u);
}

TEST(Host, InboundStreamsPerConnectionAreCapped) {
    auto a = makeHost();
    auto options = testOptions();
    options.config.swarm.maxInboundStreamsPerConnection = 2;
    auto b = makeHost(std::move(options));
    ASSERT_TRUE(a && b);
    counter started;
    b->setStreamHandler(std::string(echoProtocol), [&](blockingStream s) {
        started.add();
        echo(std::move(s));
    });
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    // Streams stay open one after another until b refuses one. Identify's stream may still
    // hold a slot on b for a moment, so the refusal can come after one stream or two.
    auto [open, refused, readError] = openEchoStreams({a.get()}, b->id(), 4);
    // When the refusal shows at the read, it must be an error other than a clean end. If the open
    // or the write already failed, readError is empty and this passes as well.
    EXPECT_NE(readError, asio::error::eof);
    EXPECT_TRUE(refused);
    EXPECT_GE(open.size(), 1u);
    EXPECT_LE(open.size(), 2u);
    // Each stream in `open` echoed a byte, so its handler had counted itself before. Equality
    // therefore means that the refused stream never reached the handler.
    EXPECT_EQ(started.value(), open.size());
}

TEST(Host, CloseWithLiveStreamsReturnsAndEndsThem) {
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    counter started, returned;
    b->setStreamHandler(std::string(echoProtocol), [&](blockingStream s) {
        started.add();
        std::array<uint8_t, 16> buffer{};
        // Ignores the data and ends only on an error or end of stream. The test sends nothing, so
        // all three handlers sit blocked in read until close() wakes them.
        while (!s.read(buffer).ec) {
        }
        returned.add();
    });
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    std::vector<blockingStream> streams;
    for (int i = 0; i < 3; ++i) {
        auto s = a->newStream(b->id(), {std::string(echoProtocol)});
        ASSERT_TRUE(s);
        streams.push_back(std::move(*s));
    }
    ASSERT_TRUE(started.waitFor(3));

    auto closing = std::async(std::launch::async, [&] { b->close(); });
    ASSERT_EQ(closing.wait_for(safetyTimeout), std::future_status::ready);
    // Read without waiting, so it holds only if close() returns after the handlers have finished,
    // not merely after telling them to stop.
    EXPECT_EQ(returned.value(), 3u);
    EXPECT_EQ(b->runningHandlers(), 0u);
    for (auto& s : streams) {
        std::array<uint8_t, 1> byte{};
        auto [n, ec] = s.read(byte);
        // Which error arrives is left open, since b's shutdown may reach a in more than one form;
        // the read just must not succeed or hang.
        EXPECT_TRUE(ec);
    }
    // A closed host refuses work, and streams that outlive their host fail plainly.
    EXPECT_EQ(b->connect(a->id(), a->listenAddresses(), 1s), hostErrc::closed);
    EXPECT_TRUE(b->connections().empty());
    // From here on the streams in the vector outlive a's network side, and their calls must answer
    // with an error of the host instead of touching it.
    a->close();
    std::array<uint8_t, 1> byte{};
    EXPECT_EQ(streams[0].read(byte).ec, hostErrc::closed);
    EXPECT_EQ(streams[0].write(byte), hostErrc::closed);
}

TEST(Host, DialToTheWrongPeerFailsWithTheSecurityErrorAndLeavesNoConnection) {
    struct {
        const char* name;
        bool tls;
        error_code expected;
    } cases[] = {
        {"tls", true, make_error_code(tls::errc::peerIdMismatch)},
        {"noise", false, make_error_code(noise::errc::peerIdMismatch)},
    };
    // One listener serves both rows. The row changes only the dialler, which falls back to Noise
    // when TLS is off.
    auto b = makeHost();
    ASSERT_TRUE(b);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = testOptions();
        options.enableTls = c.tls;
        auto a = makeHost(std::move(options));
        ASSERT_TRUE(a);
        // The ID of a freshly made key, which no host here owns, so b's handshake proves a
        // different identity from the one asked for.
        auto someoneElse = privateKey::generateEd25519().value().peerId();
        auto ec = a->connect(someoneElse, b->listenAddresses(), safetyTimeout);
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_TRUE(a->connections().empty());
        // The connection must not be kept under the identity that really answered either.
        EXPECT_TRUE(a->connectionsToPeer(b->id()).empty());
    }
}

TEST(Host, TrimsConnectionsToTheLowWaterMark) {
    auto options = testOptions();
    // Trimming starts above 3 connections and goes down to 2. The zero grace period matters
    // because the connections in this test are only moments old and would otherwise be spared.
    options.config.swarm.trim = {.lowWater = 2, .highWater = 3, .gracePeriod = std::chrono::seconds(0)};
    auto hub = makeHost(std::move(options));
    ASSERT_TRUE(hub);
    // Holds the spokes until the end of the test: a spoke destroyed early would drop its
    // connection, and the count would fall without any trim.
    std::vector<std::shared_ptr<host>> spokes;
    for (int i = 0; i < 3; ++i) {
        spokes.push_back(makeHost());
        ASSERT_TRUE(spokes.back());
        ASSERT_FALSE(spokes.back()->connect(hub->id(), hub->listenAddresses(), safetyTimeout));
    }
    EXPECT_EQ(hub->connections().size(), 3u) << "at the high-water mark nothing is trimmed";
    spokes.push_back(makeHost());
    ASSERT_FALSE(spokes.back()->connect(hub->id(), hub->listenAddresses(), safetyTimeout));
    // The fourth connection is in the hub's table once it has answered identify, which the
    // spoke's connect waited for; the trim ran as it was added.
    EXPECT_EQ(hub->connections().size(), 2u);
}

TEST(Host, ClosingAConnectionEndsItAndANewStreamDialsAgain) {
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    b->setStreamHandler(std::string(echoProtocol), echo);
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    auto conns = a->connectionsToPeer(b->id());
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(a->closeConnection(conns[0].id));
    // The ID is no longer in the table, so a second close reports that there was nothing to close.
    EXPECT_FALSE(a->closeConnection(conns[0].id));
    EXPECT_TRUE(a->connectionsToPeer(b->id()).empty());
    // No addresses are passed: the dial relies on those the peer store kept from the first
    // connect. The changed connection ID below proves that it was a new dial.
    auto stream = a->newStream(b->id(), {std::string(echoProtocol)});
    ASSERT_TRUE(stream) << stream.error().message();
    auto again = a->connectionsToPeer(b->id());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].id, conns[0].id);
}

TEST(Host, NewStreamReportsWhyItFailed) {
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    auto unknown = a->newStream(privateKey::generateEd25519().value().peerId(), {std::string(echoProtocol)});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), hostErrc::noAddresses);

    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    // The connection is up, so the failure comes from negotiation and not from dialling.
    auto unsupported = a->newStream(b->id(), {"/nobody/speaks/this"});
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), multistream::errc::noCommonProtocol);

    EXPECT_EQ(a->connect(a->id(), a->listenAddresses(), 1s), hostErrc::dialSelf);
    auto stranger = privateKey::generateEd25519().value().peerId();
    auto udp = multiaddr::fromString("/ip4/127.0.0.1/udp/1").value();
    // The same address without its /p2p part would be dialled and fail in the handshake, as in the
    // wrong-peer test. The suffix lets it be ruled out beforehand, which leaves no address at all.
    auto othersAddress =
        b->listenAddresses()[0].encapsulate(multiaddr::fromString("/p2p/" + b->id().toString()).value());
    EXPECT_EQ(a->connect(stranger, {udp, othersAddress}, 1s), hostErrc::noAddresses)
        << "no transport for udp alone, and an address of another peer is not the stranger's";
}

TEST(Host, DeadlineResetsTheStreamAndFailsReadsAndWrites) {
    constexpr std::string_view holdProtocol = "/test/hold/1.0.0";
    // Declared first: the holding handlers wait on it until after the test body.
    gate release;
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    // Keeps each stream open, unanswered, until the test ends. (A handler that reset its
    // stream at once could do so before the opener has read the protocol confirmation,
    // and a reset discards what is unread, so opening such a stream may fail.)
    b->setStreamHandler(std::string(holdProtocol), [&](blockingStream s) {
        release.wait();
        s.reset();
    });
    b->setStreamHandler(std::string(echoProtocol), echo);
    // Opened however the test ends, before the hosts close, so the handlers return.
    struct opener {
        gate& g;
        ~opener() { g.open(); }
    } openAtEnd{release};

    auto open = [&](std::string_view protocol) {
        // Called for every stream, but it reuses the live connection: a deadline that passed
        // resets its stream, not the connection beneath it.
        EXPECT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
        return a->newStream(b->id(), {std::string(protocol)});
    };
    auto stream = open(holdProtocol);
    ASSERT_TRUE(stream) << stream.error().message();
    // The hold handler never answers, so only the deadline can end the read below.
    stream->setDeadline(clock::now() + 100ms);
    std::array<uint8_t, 8> buffer{};
    auto [n, ec] = stream->read(buffer);
    EXPECT_EQ(ec, asio::error::timed_out);
    // The timeout sticks to the stream: a write after it gives the same error rather than a plain
    // reset.
    EXPECT_EQ(stream->write(buffer), asio::error::timed_out);

    // A deadline moved away in time does not fire, even once its time has passed: a witness
    // with a later deadline, on the same network thread, times out first.
    auto other = open(echoProtocol);
    ASSERT_TRUE(other) << other.error().message();
    auto witness = open(holdProtocol);
    ASSERT_TRUE(witness) << witness.error().message();
    other->setDeadline(clock::now() + 50ms);
    // Replaces the 50 ms deadline before it is due; the largest time point stands for no deadline.
    other->setDeadline(clock::time_point::max());
    witness->setDeadline(clock::now() + 150ms);
    // Returns after about 150 ms, some 100 ms past the withdrawn deadline, so a timer left running
    // for `other` would have fired by now.
    EXPECT_EQ(witness->read(buffer).ec, asio::error::timed_out);
    // Gives 3, 34, 65 and so on, never the zeroes already in `buffer`, so the comparison cannot
    // pass on bytes that were never read.
    auto sent = pattern(buffer.size(), 3);
    EXPECT_FALSE(other->write(sent));
    EXPECT_FALSE(readFull(*other, buffer));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), sent.begin(), sent.end()));
}

TEST(Host, NegotiationThatStallsIsReset) {
    auto a = makeHost();
    auto options = testOptions();
    // Set on b only, because b is the side left waiting for a protocol proposal.
    options.config.swarm.negotiationTimeout = 200ms;
    auto b = makeHost(std::move(options));
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    auto conn = a->connectionsToPeer(b->id()).at(0);
    auto swarmOfA = a->core()->network();
    // Open a raw stream, send only the multistream header, and wait for b to give up.
    auto ec = a->thread()->call<error_code>(
        [swarmOfA, id = conn.id]() -> awaitable<error_code> {
            // The coroutine is a lambda without captures that takes its state as parameters.
            // Parameters are copied into the coroutine frame, while captures stay in the closure
            // object, which may be gone when the coroutine resumes.
            return [](std::shared_ptr<swarm> s, uint64_t connectionId) -> awaitable<error_code> {
                auto [oec, stream] = co_await s->connectionById(connectionId)->asyncOpenStream();
                if (oec) co_return oec;
                // The header alone starts negotiation but names no protocol, so b goes on waiting
                // until its timeout.
                auto header = multistream::encodeMessage(multistream::protocolId);
                co_await stream->asyncWrite(asio::buffer(header));
                std::array<uint8_t, 64> buffer{};
                // b may send its own header first, so whatever arrives is thrown away until the
                // read fails.
                while (true) {
                    auto [rec, n] = co_await stream->asyncReadSome(asio::buffer(buffer));
                    if (rec) co_return rec;
                }
            }(swarmOfA, id);
        },
        make_error_code(hostErrc::closed));
    // A reset, as opposed to a clean end or the hostErrc::closed that call() would give if the
    // coroutine never completed.
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
}

TEST(Host, ListeningOnTheWildcardReportsInterfaceAddresses) {
    auto options = testOptions();
    options.listenAddresses = {multiaddr::fromString("/ip4/0.0.0.0/tcp/0").value()};
    auto h = makeHost(std::move(options));
    ASSERT_TRUE(h);
    auto addresses = h->listenAddresses();
    ASSERT_FALSE(addresses.empty());
    // The system picks one port for the wildcard socket, so the port of the first address must be
    // found in all the others.
    auto port = addresses[0].port(multiaddrProtocol::tcp);
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    for (const auto& a : addresses) {
        EXPECT_FALSE(a.ipAddress()->is_unspecified()) << a.toString();
        EXPECT_EQ(a.port(multiaddrProtocol::tcp), port);
    }
    auto loopback = multiaddr::fromString("/ip4/127.0.0.1/tcp/" + std::to_string(*port)).value();
    EXPECT_TRUE(contains(addresses, loopback));
}

TEST(Host, ListenFailuresFailTheBuild) {
    struct {
        const char* name;
        const char* address;
    } cases[] = {
        {"address not on this machine", "/ip4/203.0.113.9/tcp/0"},
        {"no transport for it", "/ip4/127.0.0.1/udp/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = testOptions();
        options.listenAddresses = {multiaddr::fromString(c.address).value()};
        // Uses newHost directly, because makeHost would itself record a test failure when the
        // build fails. One row cannot be bound and the other is UDP without QUIC, which nothing
        // here can listen on.
        auto h = newHost(std::move(options));
        EXPECT_FALSE(h);
    }
}

TEST(Host, BlockingCallsOnTheNetworkThreadAreRefused) {
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    std::promise<error_code> result;
    // The lambda runs on a's network thread, the very thread that would have to complete the
    // connect, so waiting there could never end. The references it captures stay valid because the
    // test blocks on the future below.
    a->thread()->post([&] { result.set_value(a->connect(b->id(), b->listenAddresses(), 1s)); });
    EXPECT_EQ(result.get_future().get(), hostErrc::onNetworkThread);
}

TEST(Host, IdentifyPushAnnouncesProtocolsAddedLater) {
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    b->waitForIdentify(a->id(), safetyTimeout);
    // Makes sure b knows that a accepts pushes before the handler changes, so a push that fails to
    // arrive cannot be put down to missing knowledge.
    ASSERT_TRUE(b->peers().supports(a->id(), identify::pushProtocolId));

    counter pushes;
    auto core = a->core();
    // The observer is added on the network thread, where the host's own code runs, and call()
    // returns once it is in place, so no later push is missed.
    a->thread()->call<bool>(
        [core, &pushes] {
            return [](std::shared_ptr<basicHost> c, counter* n) -> awaitable<bool> {
                c->addIdentifyObserver([n](const peerId&, bool push) {
                    // The observer also hears of ordinary identify exchanges, with push false;
                    // counting those would let the waits below end early.
                    if (push) n->add();
                });
                co_return true;
            }(core, &pushes);
        },
        false);
    EXPECT_FALSE(a->peers().supports(b->id(), "/late/1.0.0"));
    b->setStreamHandler("/late/1.0.0", echo);
    ASSERT_TRUE(pushes.waitFor(1));
    // Read as soon as the observer has fired, which relies on the peer store being updated before
    // observers are told.
    EXPECT_TRUE(a->peers().supports(b->id(), "/late/1.0.0"));
    b->removeStreamHandler("/late/1.0.0");
    // The counter is never reset, so the push for the removal is the second one.
    ASSERT_TRUE(pushes.waitFor(2));
    EXPECT_FALSE(a->peers().supports(b->id(), "/late/1.0.0"));
}

}  // namespace
}  // namespace p2p
