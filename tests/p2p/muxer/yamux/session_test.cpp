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
    auto [readEc, data] = co_await readAll(st);
    EXPECT_FALSE(readEc) << readEc.message();
    result->echoed = std::move(data);
    result->done = true;
}

TEST(YamuxSession, OpensAcceptsAndEchoesBothWaysInEverySplit) {
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}, SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        sessionPair pair(chunk);
        // Larger than the initial window unless reads are tiny, so window updates flow too.
        size_t size = chunk < 16 ? 20000 : 600000;
        auto fromClient = pattern(size, 1), fromServer = pattern(size / 2, 2);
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

TEST(YamuxSession, HalfCloseLetsTheOtherDirectionGoOn) {
    sessionPair pair;
    bool clientDone = false, serverDone = false;
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.client->asyncOpenStream();
        EXPECT_FALSE(co_await st->asyncWrite(asio::buffer(std::string("request"))));
        EXPECT_FALSE(co_await st->asyncCloseWrite());
        EXPECT_FALSE(co_await st->asyncCloseWrite());  // a second FIN is a no-op
        EXPECT_EQ(co_await st->asyncWrite(asio::buffer(std::string("late"))), asio::error::broken_pipe);
        auto [readEc, answer] = co_await readAll(st);
        EXPECT_FALSE(readEc);
        EXPECT_EQ(answer, "first part, second part");
        // After the end, reads keep saying so.
        std::array<char, 4> buffer;
        auto [again, n] = co_await st->asyncReadSome(asio::buffer(buffer));
        EXPECT_EQ(again, asio::error::eof);
        EXPECT_EQ(n, 0u);
        clientDone = true;
    });
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.server->asyncAcceptStream();
        auto [readEc, request] = co_await readAll(st);
        EXPECT_FALSE(readEc);
        EXPECT_EQ(request, "request");
        // The peer's FIN ended our reading only: we still write.
        EXPECT_FALSE(co_await st->asyncWrite(asio::buffer(std::string("first part, "))));
        EXPECT_FALSE(co_await st->asyncWrite(asio::buffer(std::string("second part"))));
        EXPECT_FALSE(co_await st->asyncCloseWrite());
        EXPECT_EQ(co_await st->asyncWrite(asio::buffer(std::string("x"))), asio::error::broken_pipe);
        serverDone = true;
    });
    ASSERT_TRUE(runUntil(pair.io, [&] { return clientDone && serverDone; }));
    settle(pair.io);
    EXPECT_EQ(pair.client->streamCount(), 0u);
    EXPECT_EQ(pair.server->streamCount(), 0u);
    auto fins = 0;
    for (const auto& f : framesIn(pair.clientWire->bytes))
        if (f.header.type == frameType::data && f.header.has(flagFin)) ++fins;
    EXPECT_EQ(fins, 1);
    pair.client->close();
    pair.server->close();
    pair.io.restart();
    pair.io.run();
}

TEST(YamuxSession, ResetEndsBothDirectionsOnBothSides) {
    sessionPair pair;
    muxedStreamPtr clientStream, serverStream;
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.client->asyncOpenStream();
        clientStream = st;
        co_await st->asyncWrite(asio::buffer(std::string("x")));
    });
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.server->asyncAcceptStream();
        serverStream = st;
    });
    ASSERT_TRUE(runUntil(pair.io, [&] { return clientStream && serverStream; }));

    error_code clientRead, serverRead;
    bool clientReadDone = false, serverReadDone = false;
    spawn(pair.io, [&]() -> awaitable<void> {
        std::array<char, 16> buffer;
        auto [ec, n] = co_await clientStream->asyncReadSome(asio::buffer(buffer));
        clientRead = ec;
        clientReadDone = true;
    });
    spawn(pair.io, [&]() -> awaitable<void> {
        std::array<char, 16> buffer;
        // The byte sent before the reset is dropped with it.
        auto [ec, n] = co_await serverStream->asyncReadSome(asio::buffer(buffer, 1));
        EXPECT_EQ(n, 1u);
        auto [ec2, n2] = co_await serverStream->asyncReadSome(asio::buffer(buffer));
        serverRead = ec2;
        serverReadDone = true;
    });
    settle(pair.io);
    EXPECT_FALSE(clientReadDone);
    clientStream->close();
    ASSERT_TRUE(runUntil(pair.io, [&] { return clientReadDone && serverReadDone; }));
    EXPECT_EQ(clientRead, asio::error::operation_aborted);
    EXPECT_EQ(serverRead, asio::error::connection_reset);

    bool writesDone = false;
    spawn(pair.io, [&]() -> awaitable<void> {
        EXPECT_EQ(co_await serverStream->asyncWrite(asio::buffer(std::string("y"))),
                  asio::error::connection_reset);
        EXPECT_EQ(co_await clientStream->asyncWrite(asio::buffer(std::string("y"))),
                  asio::error::operation_aborted);
        EXPECT_EQ(co_await clientStream->asyncCloseWrite(), asio::error::operation_aborted);
        writesDone = true;
    });
    ASSERT_TRUE(runUntil(pair.io, [&] { return writesDone; }));
    settle(pair.io);
    EXPECT_EQ(pair.client->streamCount(), 0u);
    EXPECT_EQ(pair.server->streamCount(), 0u);
    pair.client->close();
    pair.io.restart();
    pair.io.run();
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
    pair.server->close();
    pair.io.restart();
    pair.io.run();
}

TEST(YamuxSession, HundredConcurrentStreamsEachMoveTheirData) {
    for (size_t chunk : {size_t{997}, SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        sessionPair pair(chunk);
        constexpr int streams = 100;
        std::vector<roundTripResult> results(streams);
        std::vector<std::string> messages;
        for (int i = 0; i < streams; ++i)
            messages.push_back(pattern(50000 + static_cast<size_t>(i) * 97, 100 + i));
        for (int i = 0; i < streams; ++i) {
            spawn(pair.io, [&] { return echoOne(pair.server); });
            spawn(pair.io, [&, i] { return roundTrip(pair.client, messages[i], &results[i]); });
        }
        ASSERT_TRUE(runUntil(pair.io, [&] {
            return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.done; });
        }));
        std::set<uint64_t> ids;
        for (int i = 0; i < streams; ++i) {
            EXPECT_TRUE(results[i].echoed == messages[i]) << "stream " << i;
            ids.insert(results[i].id);
        }
        EXPECT_EQ(ids.size(), size_t{streams});
        settle(pair.io);
        EXPECT_EQ(pair.server->streamCount(), 0u);
        pair.client->close();
        pair.io.restart();
        pair.io.run();
    }
}

TEST(YamuxSession, SixtyFourMiBArriveIntactWithinTheReceiveWindow) {
    sessionPair pair;
    constexpr size_t total = 64u << 20;
    std::vector<uint8_t> data(total);
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(((i * 2654435761u) >> 13) ^ (i >> 20));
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
        std::vector<uint8_t> buffer(64 * 1024);
        while (true) {
            // What the session holds for us never exceeds the window it granted.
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
    ASSERT_TRUE(runUntil(
        pair.io, [&] { return written && received; }, std::chrono::seconds(240)));
    EXPECT_EQ(got, total);
    EXPECT_TRUE(intact);
    EXPECT_LE(peakBuffered, size_t{config{}.maxWindow});
    EXPECT_LE(peakWindow, config{}.maxWindow);
    // A reader that keeps up makes the window grow past its initial size.
    EXPECT_GT(peakWindow, initialWindow);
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

TEST(YamuxSession, CloseEndsEveryStreamAndFreesTheSessions) {
    sessionPair pair;
    // Two streams: on the first both sides wait to read, on the second the server's write
    // is stuck on the window because the client does not read it.
    muxedStreamPtr clientStream, serverStream, clientStuck, serverStuck;
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.client->asyncOpenStream();
        clientStream = st;
        auto [ec2, st2] = co_await pair.client->asyncOpenStream();
        clientStuck = st2;
    });
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.server->asyncAcceptStream();
        serverStream = st;
        auto [ec2, st2] = co_await pair.server->asyncAcceptStream();
        serverStuck = st2;
    });
    ASSERT_TRUE(runUntil(pair.io, [&] { return clientStuck && serverStuck; }));

    std::optional<error_code> clientRead, serverRead, clientAccept, serverWrite;
    spawn(pair.io, [&]() -> awaitable<void> {
        std::array<char, 8> buffer;
        auto [ec, n] = co_await clientStream->asyncReadSome(asio::buffer(buffer));
        clientRead = ec;
    });
    spawn(pair.io, [&]() -> awaitable<void> {
        std::array<char, 8> buffer;
        auto [ec, n] = co_await serverStream->asyncReadSome(asio::buffer(buffer));
        serverRead = ec;
    });
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.client->asyncAcceptStream();
        clientAccept = ec;
    });
    std::string big = pattern(1 << 20, 5);
    spawn(pair.io,
          [&]() -> awaitable<void> { serverWrite = co_await serverStuck->asyncWrite(asio::buffer(big)); });
    settle(pair.io);
    EXPECT_FALSE(clientRead || serverRead || clientAccept || serverWrite);

    pair.client->close();
    ASSERT_TRUE(runUntil(pair.io, [&] { return clientRead && serverRead && clientAccept && serverWrite; }));
    EXPECT_EQ(*clientRead, asio::error::operation_aborted);
    EXPECT_EQ(*clientAccept, asio::error::operation_aborted);
    EXPECT_EQ(*serverRead, asio::error::connection_reset);
    EXPECT_EQ(*serverWrite, asio::error::connection_reset);
    EXPECT_TRUE(pair.client->isClosed());
    EXPECT_TRUE(pair.server->isClosed());
    EXPECT_EQ(pair.client->closeReason(), asio::error::operation_aborted);

    auto frames = framesIn(pair.clientWire->bytes);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().header, (frameHeader{frameType::goAway, 0, 0, 0}));

    std::optional<error_code> openAfter;
    spawn(pair.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await pair.client->asyncOpenStream();
        openAfter = ec;
    });
    ASSERT_TRUE(runUntil(pair.io, [&] { return openAfter.has_value(); }));
    EXPECT_EQ(*openAfter, errc::sessionClosed);

    std::weak_ptr<session> client = pair.client, server = pair.server;
    std::weak_ptr<muxedStream> stream = clientStream;
    pair.client.reset();
    pair.server.reset();
    clientStream.reset();
    serverStream.reset();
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
