// Two real sessions talking over an in-memory pipe.

#include "p2p/muxer/yamux/session.hpp"

#include "tests/p2p/muxer/yamux/harness.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <set>

namespace p2p::yamux {
namespace {

using namespace testing;

awaitable<std::tuple<error_code, std::string>> readAll(muxedStreamPtr s) {
    std::string out;
    std::array<char, 8192> buffer;
    while (true) {
        auto [ec, n] = co_await s->asyncReadSome(asio::buffer(buffer));
        out.append(buffer.data(), n);
        if (ec == asio::error::eof) co_return std::tuple{error_code{}, std::move(out)};
        if (ec) co_return std::tuple{ec, std::move(out)};
    }
}

// Accepts one stream, reads it to the end and sends everything back.
awaitable<void> echoOne(std::shared_ptr<session> s) {
    auto [ec, st] = co_await s->asyncAcceptStream();
    EXPECT_FALSE(ec) << ec.message();
    if (ec) co_return;
    auto [readEc, data] = co_await readAll(st);
    EXPECT_FALSE(readEc) << readEc.message();
    auto writeEc = co_await st->asyncWrite(asio::buffer(data));
    EXPECT_FALSE(writeEc) << writeEc.message();
    auto closeEc = co_await st->asyncCloseWrite();
    EXPECT_FALSE(closeEc) << closeEc.message();
}

struct roundTripResult {
    bool done = false;
    uint64_t id = 0;
    std::string echoed;
};

// Opens a stream, sends the message, half-closes and reads the answer to the end.
awaitable<void> roundTrip(std::shared_ptr<session> s, std::string message, roundTripResult* result) {
    auto [ec, st] = co_await s->asyncOpenStream();
    EXPECT_FALSE(ec) << ec.message();
    if (ec) co_return;
    result->id = st->id();
    auto writeEc = co_await st->asyncWrite(asio::buffer(message));
    EXPECT_FALSE(writeEc) << writeEc.message();
    auto closeEc = co_await st->asyncCloseWrite();
    EXPECT_FALSE(closeEc) << closeEc.message();
    auto again = co_await st->asyncCloseWrite();  // sends no second FIN
    EXPECT_FALSE(again) << again.message();
    auto [readEc, data] = co_await readAll(st);
    EXPECT_FALSE(readEc) << readEc.message();
    result->echoed = std::move(data);
    result->done = true;
}

// Echo, half-close and the rest over every stack are in
// tests/p2p/transport/stream_conformance_test.cpp; here what is yamux's own: frames cut by
// reads of one and five bytes, stream ids by role, one FIN per stream and the stream table.
TEST(YamuxSession, FramesSurviveTinyReadsAndStreamIdsFollowTheRole) {
    for (size_t chunk : {size_t{1}, size_t{5}}) {
        SCOPED_TRACE(chunk);
        sessionPair pair(chunk);
        auto fromClient = pattern(20000, 1), fromServer = pattern(10000, 2);
        roundTripResult clientSide, serverSide;
        spawn(pair.io, [&] { return echoOne(pair.server); });
        spawn(pair.io, [&] { return echoOne(pair.client); });
        spawn(pair.io, [&] { return roundTrip(pair.client, fromClient, &clientSide); });
        spawn(pair.io, [&] { return roundTrip(pair.server, fromServer, &serverSide); });
        ASSERT_TRUE(runUntil(pair.io, [&] { return clientSide.done && serverSide.done; }));
        EXPECT_TRUE(clientSide.echoed == fromClient);
        EXPECT_TRUE(serverSide.echoed == fromServer);
        EXPECT_EQ(clientSide.id, 1u);  // the dialer's ids are odd
        EXPECT_EQ(serverSide.id, 2u);  // the listener's even
        settle(pair.io);
        // Each side ended each of the two streams once: one FIN apiece, though the openers
        // asked twice.
        for (const auto* wire : {pair.clientWire.get(), pair.serverWire.get()}) {
            std::set<uint32_t> finned;
            size_t fins = 0;
            for (const auto& f : framesIn(wire->bytes)) {
                if (!f.header.has(flagFin)) continue;
                ++fins;
                finned.insert(f.header.streamId);
            }
            EXPECT_EQ(fins, 2u);
            EXPECT_EQ(finned, (std::set<uint32_t>{1, 2}));
        }
        // Both directions finished on both streams: nothing is left in either table.
        EXPECT_EQ(pair.client->streamCount(), 0u);
        EXPECT_EQ(pair.server->streamCount(), 0u);
        EXPECT_FALSE(pair.client->isClosed());
        pair.client->close();
        pair.io.restart();
        pair.io.run();
        EXPECT_TRUE(pair.server->isClosed());
    }
}

TEST(YamuxSession, ResetReleasesAWriterWaitingForWindow) {
    sessionPair pair;
    std::string big = pattern(1 << 20, 3);
    error_code writeResult;
    bool writeDone = false;
    muxedStreamPtr serverStream;
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.client->asyncOpenStream();
        writeResult = co_await st->asyncWrite(asio::buffer(big));
        writeDone = true;
    });
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.server->asyncAcceptStream();
        serverStream = st;
    });
    settle(pair.io);
    ASSERT_TRUE(serverStream);
    EXPECT_FALSE(writeDone);
    serverStream->close();
    ASSERT_TRUE(runUntil(pair.io, [&] { return writeDone; }));
    EXPECT_EQ(writeResult, asio::error::connection_reset);

    // The session itself is unharmed.
    roundTripResult again;
    spawn(pair.io, [&] { return echoOne(pair.server); });
    spawn(pair.io, [&] { return roundTrip(pair.client, "still here", &again); });
    ASSERT_TRUE(runUntil(pair.io, [&] { return again.done; }));
    EXPECT_EQ(again.echoed, "still here");
    EXPECT_EQ(again.id, 3u);
    // The reset stream left both tables like the finished one.
    settle(pair.io);
    EXPECT_EQ(pair.client->streamCount(), 0u);
    EXPECT_EQ(pair.server->streamCount(), 0u);
    pair.server->close();
    pair.io.restart();
    pair.io.run();
}

// A reader that keeps up makes its window grow, up to the configured maximum and no further,
// and the session never holds more for it than the window granted. The maximum is lowered to
// 1 MiB so that 8 MiB reach it many times over (the shared suite's transfers run with the
// default 16 MiB).
TEST(YamuxSession, AKeptUpReaderGrowsItsWindowToTheMaximumAndNoFurther) {
    auto settings = testConfig();
    settings.maxWindow = 1 << 20;
    sessionPair pair(SIZE_MAX, settings);
    constexpr size_t total = 8u << 20;
    std::string data = pattern(total, 7);
    bool written = false, received = false;
    size_t got = 0, peakBuffered = 0;
    uint32_t peakWindow = 0;
    bool intact = true;
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.client->asyncOpenStream();
        for (size_t at = 0; at < total; at += 1u << 20) {
            auto writeEc = co_await st->asyncWrite(asio::buffer(data.data() + at, 1u << 20));
            EXPECT_FALSE(writeEc) << writeEc.message();
        }
        EXPECT_FALSE(co_await st->asyncCloseWrite());
        written = true;
    });
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, accepted] = co_await pair.server->asyncAcceptStream();
        auto st = std::dynamic_pointer_cast<stream>(accepted);
        std::vector<char> buffer(64 * 1024);
        while (true) {
            peakBuffered = std::max(peakBuffered, st->bufferedBytes());
            peakWindow = std::max(peakWindow, st->windowSize());
            EXPECT_LE(st->bufferedBytes(), st->windowSize());
            auto [readEc, n] = co_await st->asyncReadSome(asio::buffer(buffer));
            if (n > 0 && (got + n > total || std::memcmp(buffer.data(), data.data() + got, n) != 0))
                intact = false;
            got += n;
            if (readEc) {
                EXPECT_EQ(readEc, asio::error::eof);
                break;
            }
        }
        received = true;
    });
    ASSERT_TRUE(runUntil(pair.io, [&] { return written && received; }));
    EXPECT_EQ(got, total);
    EXPECT_TRUE(intact);
    EXPECT_EQ(peakWindow, settings.maxWindow);
    EXPECT_LE(peakBuffered, size_t{settings.maxWindow});
    pair.client->close();
    pair.io.restart();
    pair.io.run();
}

TEST(YamuxSession, SlowReaderStallsTheWriterInsteadOfBuffering) {
    sessionPair pair;
    std::string big = pattern(4 << 20, 4);
    bool writeDone = false;
    std::shared_ptr<stream> sender, receiver;
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.client->asyncOpenStream();
        sender = std::dynamic_pointer_cast<stream>(st);
        EXPECT_FALSE(co_await st->asyncWrite(asio::buffer(big)));
        EXPECT_FALSE(co_await st->asyncCloseWrite());
        writeDone = true;
    });
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.server->asyncAcceptStream();
        receiver = std::dynamic_pointer_cast<stream>(st);
    });
    settle(pair.io);
    ASSERT_TRUE(sender && receiver);
    EXPECT_FALSE(writeDone);
    EXPECT_EQ(receiver->bufferedBytes(), initialWindow);
    EXPECT_EQ(sender->sendWindow(), 0u);
    // Only the window went over the wire, not the 4 MiB.
    EXPECT_LT(pair.clientWire->bytes.size(), size_t{initialWindow} + 4096);

    // Reading a little grants nothing yet; reading half the window lets the writer go on.
    std::string got;
    bool readDone = false;
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, all] = co_await readAll(receiver);
        EXPECT_FALSE(ec);
        got = std::move(all);
        readDone = true;
    });
    ASSERT_TRUE(runUntil(pair.io, [&] { return writeDone && readDone; }));
    EXPECT_TRUE(got == big);
    pair.client->close();
    pair.io.restart();
    pair.io.run();
}

// What the shared suite checks of a closed connection (waiting reads and accepts, opening
// afterwards) holds over every stack; here what is yamux's own: a writer stuck on the window,
// the final go away, the close reason, and nothing left alive afterwards.
TEST(YamuxSession, CloseReleasesAWriterWaitingForWindowSendsGoAwayAndFreesTheSessions) {
    sessionPair pair;
    // The server's write is stuck on the window because the client does not read.
    muxedStreamPtr clientStuck, serverStuck;
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.client->asyncOpenStream();
        clientStuck = st;
    });
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.server->asyncAcceptStream();
        serverStuck = st;
    });
    ASSERT_TRUE(runUntil(pair.io, [&] { return clientStuck && serverStuck; }));

    std::optional<error_code> serverWrite;
    std::string big = pattern(1 << 20, 5);
    spawn(pair.io,
          [&]() -> awaitable<void> { serverWrite = co_await serverStuck->asyncWrite(asio::buffer(big)); });
    settle(pair.io);
    EXPECT_FALSE(serverWrite);

    pair.client->close();
    ASSERT_TRUE(runUntil(pair.io, [&] { return serverWrite.has_value(); }));
    EXPECT_EQ(*serverWrite, asio::error::connection_reset);
    EXPECT_TRUE(pair.client->isClosed());
    EXPECT_TRUE(pair.server->isClosed());
    EXPECT_EQ(pair.client->closeReason(), asio::error::operation_aborted);

    auto frames = framesIn(pair.clientWire->bytes);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().header, (frameHeader{frameType::goAway, 0, 0, 0}));

    std::weak_ptr<session> client = pair.client, server = pair.server;
    std::weak_ptr<muxedStream> stream = clientStuck;
    pair.client.reset();
    pair.server.reset();
    clientStuck.reset();
    serverStuck.reset();
    pair.io.restart();
    pair.io.run();
    EXPECT_TRUE(client.expired());
    EXPECT_TRUE(server.expired());
    EXPECT_TRUE(stream.expired());
}

TEST(YamuxSession, PingMeasuresARoundTrip) {
    sessionPair pair;
    std::optional<error_code> result;
    clock::duration rtt{};
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, measured] = co_await pair.client->asyncPing();
        result = ec;
        rtt = measured;
    });
    ASSERT_TRUE(runUntil(pair.io, [&] { return result.has_value(); }));
    EXPECT_FALSE(*result) << result->message();
    EXPECT_GE(rtt.count(), 0);
    EXPECT_TRUE(pair.client->rtt().has_value());
    // Every ping we sent came back with its own value.
    std::vector<uint32_t> asked, answered;
    for (const auto& f : framesIn(pair.clientWire->bytes))
        if (f.header.type == frameType::ping && f.header.has(flagSyn)) asked.push_back(f.header.length);
    for (const auto& f : framesIn(pair.serverWire->bytes))
        if (f.header.type == frameType::ping && f.header.has(flagAck)) answered.push_back(f.header.length);
    EXPECT_EQ(asked.size(), 2u);  // the RTT probe at the start and ours
    EXPECT_EQ(answered, asked);
    pair.client->close();
    pair.io.restart();
    pair.io.run();
}

TEST(YamuxSession, KeepAliveKeepsALiveSessionOpen) {
    auto settings = testConfig();
    settings.keepAliveInterval = std::chrono::milliseconds(2);
    settings.pingTimeout = std::chrono::seconds(30);
    sessionPair pair(SIZE_MAX, settings);
    auto count = [](const wireLog& log, uint16_t flag) {
        int n = 0;
        for (const auto& f : framesIn(log.bytes))
            if (f.header.type == frameType::ping && f.header.has(flag)) ++n;
        return n;
    };
    ASSERT_TRUE(runUntil(pair.io, [&] { return count(*pair.serverWire, flagAck) >= 5; }));
    EXPECT_GE(count(*pair.clientWire, flagSyn), 5);
    EXPECT_FALSE(pair.client->isClosed());
    EXPECT_FALSE(pair.server->isClosed());
    pair.client->close();
    pair.io.restart();
    pair.io.run();
}

TEST(YamuxSession, LargeWritesLeaveFromTheCallersBufferAndSmallFramesShareWrites) {
    sessionPair pair;
    std::string big = pattern(200000, 6);
    constexpr int smallStreams = 50;
    int done = 0;
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.client->asyncOpenStream();
        EXPECT_FALSE(co_await st->asyncWrite(asio::buffer(big)));
        ++done;
    });
    for (int i = 0; i < smallStreams; ++i) {
        spawn(pair.io, [&]() -> awaitable<void> {
            auto [ec, st] = co_await pair.client->asyncOpenStream();
            EXPECT_FALSE(co_await st->asyncWrite(asio::buffer(std::string("tiny"))));
            ++done;
        });
    }
    ASSERT_TRUE(runUntil(pair.io, [&] { return done == smallStreams + 1; }));
    bool fromCaller = false;
    for (const auto& w : pair.clientWire->writes)
        if (w.data() == big.data() && w.size() == big.size()) fromCaller = true;
    EXPECT_TRUE(fromCaller);
    // 51 SYNs and 51 data frames went out in far fewer writes.
    EXPECT_LT(pair.clientWire->writes.size(), 10u);
    pair.client->close();
    pair.io.restart();
    pair.io.run();
}

}  // namespace
}  // namespace p2p::yamux
