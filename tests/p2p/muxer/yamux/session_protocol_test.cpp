// A session facing a scripted peer: exact frames in, exact frames out, and every way a
// peer can break the protocol.

#include "p2p/muxer/yamux/session.hpp"

#include "tests/p2p/muxer/yamux/harness.hpp"

#include <boost/asio/post.hpp>

#include <array>
#include <cstring>
#include <optional>

namespace p2p::yamux {
namespace {

using namespace testing;

// A SYN travels on a window update whose length is the window increment. Zero therefore opens the
// stream without granting anything beyond the initial window.
frameHeader syn(uint32_t id) {
    return {frameType::windowUpdate, flagSyn, id, 0};
}
// Builds the header only. The length is whatever the caller claims and is not checked against a
// payload, which lets a test announce 0xffffffff bytes and send none.
frameHeader data(uint32_t id, size_t length, uint16_t flags = 0) {
    return {frameType::data, flags, id, static_cast<uint32_t>(length)};
}

std::vector<wireFrame> framesOf(const std::vector<wireFrame>& frames, frameType type) {
    std::vector<wireFrame> out;
    for (const auto& f : frames)
        if (f.header.type == type) out.push_back(f);
    return out;
}

// Both ends are closed first so that waiting operations can finish. An io_context that has stopped
// or run out of work returns from run() at once until restart() is called. Running it dry lets
// coroutines that refer to the test's locals end while those locals still exist.
void closeAndDrain(scriptedPeer& script) {
    script.under->close();
    script.peer->close();
    script.io.restart();
    script.io.run();
}

// One row of the table below: what the peer sends and the reason the session must give for
// closing.
struct violation {
    std::string name;
    bool sessionIsInitiator;
    // Each entry is sent on its own, in order. The last one breaks the protocol, and those before
    // it only set up the state it needs.
    std::vector<std::vector<uint8_t>> script;
    errc expected;
};

// Takes ints so that plain literals can be listed, and keeps the low eight bits of each. It serves
// headers that are wrong in ways the typed helpers are not used for.
std::vector<uint8_t> raw(std::initializer_list<int> bytes) {
    std::vector<uint8_t> out;
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Every case gets a fresh session, because the first violation ends it. Stream ids must also rise:
// after SYN 5, a SYN for 3 is refused as a duplicate although 3 was never opened.
TEST(YamuxProtocol, ViolationsEndTheSessionWithAProtocolErrorGoAway) {
    // Exactly one full window of payload, so adding "!" goes over by a single byte, whether in the
    // same frame or in a second one.
    std::string window(initialWindow, 'w');
    const std::vector<violation> cases = {
        {"bad version", false, {raw({1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0})}, errc::invalidVersion},
        {"unknown type", false, {raw({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})}, errc::invalidType},
        {"data on a stream never opened", false, {frameBytes(data(5, 3), "abc")}, errc::unknownStream},
        {"window update for an id we never used",
         false,
         {frameBytes({frameType::windowUpdate, 0, 2, 10})},
         errc::unknownStream},
        {"data on stream 0", false, {frameBytes(data(0, 1), "x")}, errc::invalidStreamId},
        {"SYN with our parity", false, {frameBytes(syn(2))}, errc::invalidStreamId},
        {"SYN with our parity as dialer", true, {frameBytes(syn(1))}, errc::invalidStreamId},
        {"SYN reusing an open id", false, {frameBytes(syn(1)), frameBytes(syn(1))}, errc::duplicateStream},
        {"SYN below the highest id", false, {frameBytes(syn(5)), frameBytes(syn(3))}, errc::duplicateStream},
        {"data beyond the window in one frame",
         false,
         {frameBytes(syn(1)), frameBytes(data(1, initialWindow + 1), window + "!")},
         errc::windowExceeded},
        {"data beyond the window in two frames",
         false,
         {frameBytes(syn(1)), frameBytes(data(1, initialWindow), window), frameBytes(data(1, 1), "!")},
         errc::windowExceeded},
        {"largest length on a new stream",
         false,
         {frameBytes(data(1, 0xffffffff, flagSyn))},
         errc::windowExceeded},
        {"data after FIN",
         false,
         {frameBytes(data(1, 2, flagSyn | flagFin), "ab"), frameBytes(data(1, 1), "c")},
         errc::dataAfterFin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedPeer script(c.sessionIsInitiator);
        // An application accepting whatever arrives, so streams are really in use.
        spawn(script.io, [&]() -> awaitable<void> {
            // The loop ends when accepting fails, which happens once the session is closed.
            // Without that exit the coroutine would never finish.
            while (true) {
                auto [ec, st] = co_await script.under->asyncAcceptStream();
                if (ec) co_return;
            }
        });
        for (const auto& bytes : c.script) script.send(bytes);
        // Being closed does not yet mean that the go away has been written. The loop is therefore
        // run until it is out of work before the frames are examined.
        ASSERT_TRUE(runUntil(script.io, [&] { return script.under->isClosed(); }));
        EXPECT_EQ(script.under->closeReason(), c.expected) << script.under->closeReason().message();
        script.io.restart();
        script.io.run();
        auto frames = script.written();
        ASSERT_FALSE(frames.empty());
        // The go away has to be the very last frame, so nothing may follow it. It belongs to
        // stream 0 and carries its code in the length field.
        EXPECT_EQ(frames.back().header,
                  (frameHeader{frameType::goAway, 0, 0, static_cast<uint32_t>(goAwayCode::protocolError)}));
    }
}

// The header takes 12 bytes. The cuts fall after its first byte, one byte before its end, right
// after it with no payload, and three bytes into the eight of payload. In each case the peer just
// went away, so the reason is eof and no go away is sent.
TEST(YamuxProtocol, TruncatedFrameEndsTheSessionQuietly) {
    for (size_t cut : {size_t{1}, size_t{11}, size_t{12}, size_t{15}}) {
        SCOPED_TRACE(cut);
        scriptedPeer script;
        auto bytes = frameBytes(data(1, 8, flagSyn), "abcdefgh");
        // Only the bytes are shortened. The header, where it survives whole, still promises eight
        // bytes of payload.
        bytes.resize(cut);
        script.send(bytes);
        // Ends only the peer's sending direction, after the cut bytes, so the session runs into
        // the end of input in the middle of a frame.
        spawn(script.io, [p = script.peer]() -> awaitable<void> { co_await p->asyncCloseWrite(); });
        ASSERT_TRUE(runUntil(script.io, [&] { return script.under->isClosed(); }));
        EXPECT_EQ(script.under->closeReason(), asio::error::eof);
        script.io.restart();
        script.io.run();
        EXPECT_TRUE(framesOf(script.written(), frameType::goAway).empty());
    }
}

// Small writes (a relay copies through 2 KiB buffers) complete at once and leave together in
// few connection writes, in order and ahead of the FIN; once the connection is gone the
// next write reports it.
TEST(YamuxProtocol, SmallWritesGoOutTogetherInOrderBeforeTheFin) {
    scriptedPeer script;
    script.send(syn(1));
    // The pieces make 40 * 2048 = 81920 bytes, 81925 with "first". The script never grants more
    // window, so all of it has to fit into the initial one.
    constexpr size_t pieces = 40, pieceSize = 2048;
    std::string expected = "first";
    for (size_t i = 0; i < pieces; ++i) expected += pattern(pieceSize, static_cast<uint32_t>(i));
    bool finished = false;
    error_code afterCut;
    size_t writesBefore = 0;
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await script.under->asyncAcceptStream();
        // The first write carries the stream's ACK the usual way.
        co_await st->asyncWrite(asio::buffer(expected.data(), 5));
        // Counted after the first write has returned, so that the comparison at the end covers the
        // small pieces and the FIN but not what was written before them.
        writesBefore = script.wire->writes.size();
        for (size_t i = 0; i < pieces; ++i) {
            // The offset skips the five bytes of "first": piece 0 starts at 5, piece 1 at 2053.
            auto wec = co_await st->asyncWrite(asio::buffer(expected.data() + 5 + i * pieceSize, pieceSize));
            // Leaving here keeps finished false, so a failed write shows up as the wait below not
            // succeeding.
            if (wec) co_return;
        }
        co_await st->asyncCloseWrite();
        finished = true;
    });
    ASSERT_TRUE(runUntil(script.io, [&] { return finished; }));
    std::string sent;
    auto frames = framesOf(script.written(), frameType::data);
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) {
        EXPECT_EQ(f.header.streamId, 1u);
        sent += f.payload;
    }
    EXPECT_EQ(sent, expected);
    // The FIN travels on an empty data frame of its own. As the last data frame it proves that
    // closing did not overtake buffered pieces.
    EXPECT_EQ(frames.back().header, data(1, 0, flagFin));
    // 40 / 4 = 10, so at most nine connection writes may carry the 40 pieces and the FIN.
    EXPECT_LT(script.wire->writes.size() - writesBefore, pieces / 4);

    // A stream whose SYN went out, then the connection ends: a small write must not pass
    // for sent.
    muxedStreamPtr open;
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await script.under->asyncOpenStream();
        if (!ec) co_await st->asyncWrite(asio::buffer(expected.data(), 5));
        // Set only after the write has returned, so the test does not cut the connection while
        // that write is still pending.
        open = st;
    });
    ASSERT_TRUE(runUntil(script.io, [&] { return open != nullptr; }));
    script.peer->close();
    ASSERT_TRUE(runUntil(script.io, [&] { return script.under->isClosed(); }));
    spawn(script.io, [&]() -> awaitable<void> {
        afterCut = co_await open->asyncWrite(asio::buffer(expected.data(), 5));
    });
    // afterCut starts out as "no error" and the wait ends only on an error. A write wrongly
    // reported as successful would leave it unset and fail here.
    ASSERT_TRUE(runUntil(script.io, [&] { return static_cast<bool>(afterCut); }));
    closeAndDrain(script);
}

// A data frame may open a stream by itself, and its payload must be kept until the application
// accepts the stream and reads. The ACK goes out as a window update that grants nothing, ahead of
// the first data sent back.
TEST(YamuxProtocol, InboundStreamIsAcknowledgedOnAcceptAndDataWithTheSynArrives) {
    scriptedPeer script;
    script.send(data(1, 5, flagSyn), "hello");
    std::string got;
    muxedStreamPtr accepted;
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await script.under->asyncAcceptStream();
        accepted = st;
        std::array<char, 16> buffer;
        auto [readEc, n] = co_await st->asyncReadSome(asio::buffer(buffer));
        got.assign(buffer.data(), n);
        // The temporary string lives until the end of the full expression, which includes the
        // co_await, so the buffer stays valid for the whole write.
        co_await st->asyncWrite(asio::buffer(std::string("hi")));
    });
    ASSERT_TRUE(runUntil(script.io, [&] { return script.written().size() >= 2; }));
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(accepted->id(), 1u);
    auto frames = script.written();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header, (frameHeader{frameType::windowUpdate, flagAck, 1, 0}));
    EXPECT_EQ(frames[1].header, data(1, 2));
    EXPECT_EQ(frames[1].payload, "hi");
    closeAndDrain(script);
}

// Opening completes without waiting for the peer's answer: the stream is already there when only
// the SYN has been written. The session is the dialer here, so its first id is 1.
TEST(YamuxProtocol, OpeningSendsSynAtOnceAndTheFirstFramesCarryIt) {
    scriptedPeer script(true);
    std::shared_ptr<stream> opened;
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await script.under->asyncOpenStream();
        // The session hands out the general stream interface. The cast reaches yamux's own type,
        // whose sendWindow() is needed below.
        opened = std::dynamic_pointer_cast<stream>(st);
    });
    settle(script.io);
    ASSERT_TRUE(opened);
    auto frames = script.written();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, syn(1));
    // The peer answers with a larger window along with its ACK.
    script.send({frameType::windowUpdate, flagAck, 1, 1000});
    settle(script.io);
    // The increment is added to the initial window and does not replace it.
    EXPECT_EQ(opened->sendWindow(), initialWindow + 1000u);
    closeAndDrain(script);
}

// The peer fills the whole window in two halves. Reading one byte less than half must send
// nothing; two more bytes bring the total to half plus one, and a single update grants exactly
// that amount. Holding grants back until then avoids an update for every small read.
TEST(YamuxProtocol, WindowUpdatesGrantBackWhatTheReaderTook) {
    auto settings = testConfig();
    // No growth: the grant is exactly what was read.
    settings.maxWindow = initialWindow;
    scriptedPeer script(false, settings);
    std::string half(initialWindow / 2, 'h');
    script.send(data(1, half.size(), flagSyn), half);
    script.send(data(1, half.size()), half);
    std::shared_ptr<stream> st;
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, accepted] = co_await script.under->asyncAcceptStream();
        st = std::dynamic_pointer_cast<stream>(accepted);
    });
    settle(script.io);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->bufferedBytes(), size_t{initialWindow});
    // Taken after the accept, so the ACK is already included and any further frame would be a
    // grant.
    size_t before = script.written().size();
    bool read = false;
    spawn(script.io, [&]() -> awaitable<void> {
        std::vector<char> buffer(initialWindow / 2 - 1);
        co_await asyncReadExact(*st, asio::buffer(buffer));
        read = true;
    });
    ASSERT_TRUE(runUntil(script.io, [&] { return read; }));
    settle(script.io);
    EXPECT_EQ(script.written().size(), before);  // just under half: no update yet
    spawn(script.io, [&]() -> awaitable<void> {
        std::array<char, 2> buffer;
        co_await asyncReadExact(*st, asio::buffer(buffer));
        // The same flag serves both reads: the first sets it and the second clears it, so the wait
        // below looks for false.
        read = false;
    });
    ASSERT_TRUE(runUntil(script.io, [&] { return !read; }));
    settle(script.io);
    auto updates = framesOf(script.written(), frameType::windowUpdate);
    ASSERT_EQ(updates.size(), 2u);  // the ACK, then the grant
    EXPECT_EQ(updates[1].header, (frameHeader{frameType::windowUpdate, 0, 1, initialWindow / 2 + 1}));
    closeAndDrain(script);
}

// The same frames on an id that was never used would end the session with unknownStream. After a
// reset of our own they are legitimate, since the peer may have sent them before it learned of it,
// so the session must still recognise the id as one it has dropped.
TEST(YamuxProtocol, FramesCrossingOurResetAreDropped) {
    scriptedPeer script;
    script.send(syn(1));
    muxedStreamPtr st;
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, accepted] = co_await script.under->asyncAcceptStream();
        st = accepted;
    });
    settle(script.io);
    ASSERT_TRUE(st);
    st->close();
    settle(script.io);
    auto frames = script.written();
    ASSERT_FALSE(frames.empty());
    // Closing a stream that has not finished sends a reset, again on a window update with no
    // increment.
    EXPECT_EQ(frames.back().header, (frameHeader{frameType::windowUpdate, flagRst, 1, 0}));
    // Sent by the peer before it saw our reset.
    script.send(data(1, 3), "abc");
    script.send({frameType::windowUpdate, 0, 1, 100});
    script.send(data(1, 0, flagFin));
    // A new stream behind the stale frames serves as a marker. Frames are handled in order, so
    // once "ok" is read the three before it have been dealt with.
    script.send(data(3, 2, flagSyn), "ok");
    std::string got;
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, accepted] = co_await script.under->asyncAcceptStream();
        std::array<char, 8> buffer;
        auto [readEc, n] = co_await accepted->asyncReadSome(asio::buffer(buffer));
        got.assign(buffer.data(), n);
    });
    ASSERT_TRUE(runUntil(script.io, [&] { return !got.empty(); }));
    EXPECT_EQ(got, "ok");
    EXPECT_FALSE(script.under->isClosed());
    closeAndDrain(script);
}

// Accepts stream 1 (opened by the script) and starts a read that waits for data.
struct waitingRead {
    // Stored before the read starts, so that a test can act on the stream while the read is still
    // pending.
    muxedStreamPtr st;
    // The pending read writes here, so the vector must not be resized or destroyed before result
    // is set.
    std::vector<char> buffer = std::vector<char>(4096);
    // Empty for as long as the read is waiting.
    std::optional<ioResult> result;
};

// The coroutine goes on after this function returns and keeps referring to both arguments, so they
// must live until the read has ended. On return the read has normally been started and is waiting,
// as no data has been sent.
void acceptAndRead(scriptedPeer& script, waitingRead& read) {
    script.send(syn(1));
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await script.under->asyncAcceptStream();
        read.st = st;
        read.result = co_await st->asyncReadSome(asio::buffer(read.buffer));
    });
    settle(script.io);
}

TEST(YamuxProtocol, FramesArrivingTogetherReachAWaitingReadInOrder) {
    scriptedPeer script;
    waitingRead read;
    acceptAndRead(script, read);
    ASSERT_TRUE(read.st && !read.result);
    // One write: the session takes all three frames before the reader runs again.
    std::vector<uint8_t> bytes;
    // The flags are deduced as int from the first pair, hence the cast back to the header's 16
    // bits. Only the third frame carries the FIN.
    for (const auto& [text, flags] : {std::pair{"first", 0}, {"second", 0}, {"third", flagFin}}) {
        auto frame = frameBytes(data(1, std::strlen(text), static_cast<uint16_t>(flags)), text);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    script.send(bytes);
    std::string got;
    spawn(script.io, [&]() -> awaitable<void> {
        while (!read.result) co_await asio::post(script.io, useAwaitable);
        // Only the number of bytes the read reports is taken. How many frames the first read
        // covers is left open, since the loop below collects the rest.
        got.assign(read.buffer.data(), std::get<1>(*read.result));
        std::array<char, 4096> more;
        while (true) {
            auto [ec, n] = co_await read.st->asyncReadSome(asio::buffer(more));
            // Bytes are appended before the error is looked at, so data returned together with an
            // end would still count.
            got.append(more.data(), n);
            if (ec) break;
        }
    });
    settle(script.io);
    EXPECT_EQ(got, "firstsecondthird");
    closeAndDrain(script);
}

// While a payload is being received straight into the caller's buffer, returning from the read
// would let the caller free memory that is still written to. A reset must therefore wait for the
// rest of the frame, while closing the session ends the read without any further bytes.
TEST(YamuxProtocol, AReadBeingFilledReturnsOnlyWhenTheSessionIsDoneWithItsBuffer) {
    struct endCase {
        std::string name;
        bool closeSession;  // else reset the stream
    };
    for (const auto& c : {endCase{"stream reset", false}, endCase{"session closed", true}}) {
        SCOPED_TRACE(c.name);
        scriptedPeer script;
        waitingRead read;
        acceptAndRead(script, read);
        ASSERT_TRUE(read.st);
        // Half a payload: the session is now reading the rest into the waiting buffer.
        std::string payload = pattern(1000, 9);
        // The header announces 1000 bytes and the next send delivers 500 of them, which leaves the
        // session in the middle of the frame.
        script.send(data(1, payload.size()));
        script.send(std::vector<uint8_t>(payload.begin(), payload.begin() + 500));
        settle(script.io);
        EXPECT_FALSE(read.result);
        if (c.closeSession) {
            script.under->close();
        } else {
            read.st->close();
            settle(script.io);
            EXPECT_FALSE(read.result);  // the buffer is still being written
            // The missing 500 bytes complete the frame. Only now is the session done with the
            // buffer and the aborted read may return.
            script.send(std::vector<uint8_t>(payload.begin() + 500, payload.end()));
        }
        ASSERT_TRUE(runUntil(script.io, [&] { return read.result.has_value(); }));
        // The result is an abort even in the reset case, where the whole payload did arrive in the
        // end.
        EXPECT_EQ(std::get<0>(*read.result), asio::error::operation_aborted);
        if (!c.closeSession) {
            // The session read past the payload and goes on.
            script.send(data(3, 2, flagSyn), "ok");
            settle(script.io);
            EXPECT_FALSE(script.under->isClosed());
            // Only stream 3 is counted; the reset stream 1 has left the table.
            EXPECT_EQ(script.under->streamCount(), 1u);
        }
        closeAndDrain(script);
    }
}

// The data that came before the reset is still delivered. The second read is then left waiting,
// and the reset must wake it with connection_reset, where a close from our own side gives
// operation_aborted.
TEST(YamuxProtocol, PeersResetReachesTheApplication) {
    scriptedPeer script;
    script.send(data(1, 4, flagSyn), "data");
    std::optional<error_code> readResult;
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await script.under->asyncAcceptStream();
        std::array<char, 8> buffer;
        auto [ec1, n] = co_await st->asyncReadSome(asio::buffer(buffer));
        EXPECT_EQ(n, 4u);
        auto [ec2, n2] = co_await st->asyncReadSome(asio::buffer(buffer));
        readResult = ec2;
    });
    settle(script.io);
    script.send({frameType::windowUpdate, flagRst, 1, 0});
    ASSERT_TRUE(runUntil(script.io, [&] { return readResult.has_value(); }));
    EXPECT_EQ(*readResult, asio::error::connection_reset);
    EXPECT_EQ(script.under->streamCount(), 0u);
    closeAndDrain(script);
}

// Each case sets one limit to 3 and leaves the other far out of reach. Of five SYNs, 1, 3 and 5
// are kept while 7 and 9 are answered with a reset. Going over a limit costs the peer only the
// extra streams, not the session.
TEST(YamuxProtocol, AcceptBacklogAndStreamLimitResetTheExcess) {
    struct limitCase {
        std::string name;
        size_t backlog;
        size_t maxStreams;
    };
    for (const auto& c : {limitCase{"backlog", 3, 1024}, limitCase{"concurrent streams", 256, 3}}) {
        SCOPED_TRACE(c.name);
        auto settings = testConfig();
        settings.acceptBacklog = c.backlog;
        settings.maxStreams = c.maxStreams;
        scriptedPeer script(false, settings);
        for (uint32_t id : {1, 3, 5, 7, 9}) script.send(syn(id));
        settle(script.io);
        std::vector<uint32_t> resets;
        for (const auto& f : script.written())
            if (f.header.has(flagRst)) resets.push_back(f.header.streamId);
        EXPECT_EQ(resets, (std::vector<uint32_t>{7, 9}));
        EXPECT_EQ(script.under->streamCount(), 3u);
        std::vector<uint64_t> accepted;
        spawn(script.io, [&]() -> awaitable<void> {
            // Exactly three, because a fourth accept would be left waiting and would take stream
            // 11 later on.
            for (int i = 0; i < 3; ++i) {
                auto [ec, st] = co_await script.under->asyncAcceptStream();
                accepted.push_back(st->id());
            }
        });
        settle(script.io);
        EXPECT_EQ(accepted, (std::vector<uint64_t>{1, 3, 5}));
        // Once the peer ends one of them, there is room again.
        script.send({frameType::windowUpdate, flagRst, 1, 0});
        // The reset of stream 1 leaves two streams, and this one brings the count back to three.
        // The accepts above have also emptied the backlog, so neither limit stands in the way.
        script.send(syn(11));
        settle(script.io);
        EXPECT_EQ(script.under->streamCount(), 3u);
        EXPECT_FALSE(script.written().back().header.has(flagRst));
        closeAndDrain(script);
    }
}

// With at most two unacknowledged streams, 1 and 3 open at once and the third open has to wait. It
// resumes by itself when an ACK frees a place.
TEST(YamuxProtocol, OpeningWaitsWhileThePeerHasNotAcknowledgedEnough) {
    auto settings = testConfig();
    settings.maxUnackedOutbound = 2;
    scriptedPeer script(true, settings);
    std::vector<uint64_t> opened;
    spawn(script.io, [&]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto [ec, st] = co_await script.under->asyncOpenStream();
            EXPECT_FALSE(ec);
            opened.push_back(st->id());
        }
    });
    settle(script.io);
    EXPECT_EQ(opened, (std::vector<uint64_t>{1, 3}));
    // Acknowledges the later of the two streams. Any ACK makes room, not just the one for the
    // oldest stream.
    script.send({frameType::windowUpdate, flagAck, 3, 0});
    settle(script.io);
    EXPECT_EQ(opened, (std::vector<uint64_t>{1, 3, 5}));
    closeAndDrain(script);
}

// A normal go away only forbids new streams. Stream 2, opened earlier, still receives data that
// arrives afterwards, and the session stays open until a second go away reports an error.
TEST(YamuxProtocol, GoAwayStopsOpeningButNotExistingStreams) {
    scriptedPeer script;
    muxedStreamPtr early;
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, st] = co_await script.under->asyncOpenStream();
        early = st;
    });
    settle(script.io);
    ASSERT_TRUE(early);
    // The session is the listener here, so its own ids are even and start at 2.
    EXPECT_EQ(early->id(), 2u);
    script.send({frameType::goAway, 0, 0, static_cast<uint32_t>(goAwayCode::normal)});
    script.send(data(2, 3, flagAck), "abc");
    std::optional<error_code> openAfter;
    std::string got;
    spawn(script.io, [&]() -> awaitable<void> {
        std::array<char, 8> buffer;
        auto [ec, n] = co_await early->asyncReadSome(asio::buffer(buffer));
        got.assign(buffer.data(), n);
        auto [openEc, st] = co_await script.under->asyncOpenStream();
        openAfter = openEc;
    });
    ASSERT_TRUE(runUntil(script.io, [&] { return openAfter.has_value(); }));
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(*openAfter, errc::remoteGoAway);
    EXPECT_TRUE(script.under->remoteGoingAway());
    EXPECT_FALSE(script.under->isClosed());

    // A go away that reports an error ends the session at once, without an answer.
    size_t before = script.written().size();
    script.send({frameType::goAway, 0, 0, static_cast<uint32_t>(goAwayCode::protocolError)});
    ASSERT_TRUE(runUntil(script.io, [&] { return script.under->isClosed(); }));
    EXPECT_EQ(script.under->closeReason(), errc::remoteProtocolError);
    script.io.restart();
    script.io.run();
    // The count is unchanged after everything has run, so the session did not answer with a go
    // away of its own.
    EXPECT_EQ(script.written().size(), before);
}

// The value of a ping is opaque: it comes back unchanged with the ACK flag, in the order asked,
// even at the 32-bit maximum.
TEST(YamuxProtocol, PingsAreAnswered) {
    scriptedPeer script;
    script.send({frameType::ping, flagSyn, 0, 77});
    script.send({frameType::ping, flagSyn, 0, 0xffffffff});
    script.send({frameType::ping, flagAck, 0, 5});  // an answer to nothing: ignored
    settle(script.io);
    auto pongs = framesOf(script.written(), frameType::ping);
    ASSERT_EQ(pongs.size(), 2u);
    EXPECT_EQ(pongs[0].header, (frameHeader{frameType::ping, flagAck, 0, 77}));
    EXPECT_EQ(pongs[1].header, (frameHeader{frameType::ping, flagAck, 0, 0xffffffff}));
    EXPECT_FALSE(script.under->isClosed());
    closeAndDrain(script);
}

// The scripted peer reads nothing into our pings and sends no answer, so the first one that goes
// past its timeout closes the session.
TEST(YamuxProtocol, KeepAliveClosesASessionWhosePeerStoppedAnswering) {
    auto settings = testConfig();
    settings.keepAliveInterval = std::chrono::milliseconds(5);
    settings.pingTimeout = std::chrono::milliseconds(20);
    scriptedPeer script(false, settings);
    ASSERT_TRUE(runUntil(script.io, [&] { return script.under->isClosed(); }));
    EXPECT_EQ(script.under->closeReason(), errc::keepAliveTimeout);
    EXPECT_FALSE(framesOf(script.written(), frameType::ping).empty());
    script.io.restart();
    script.io.run();
}

// Any frame received counts as a sign of life, not just the answer to our ping. The peer sends one
// about every 2 ms, well inside the 20 ms timeout, so the session has to stay open.
TEST(YamuxProtocol, KeepAliveSparesAPeerThatIsBusySending) {
    auto settings = testConfig();
    settings.keepAliveInterval = std::chrono::milliseconds(5);
    settings.pingTimeout = std::chrono::milliseconds(20);
    scriptedPeer script(false, settings);
    // The peer never answers our pings but keeps sending frames of its own.
    bool stop = false;
    spawn(script.io, [&]() -> awaitable<void> {
        asio::steady_timer pause(script.io);
        for (uint32_t i = 0; !stop; ++i) {
            auto bytes = frameBytes({frameType::ping, flagSyn, 0, i});
            co_await script.peer->asyncWrite(asio::buffer(bytes));
            pause.expires_after(std::chrono::milliseconds(2));
            co_await pause.async_wait(useAwaitable);
        }
    });
    // Counts only pings with SYN, the ones we asked. Those with ACK are our answers to the peer's
    // own pings and would inflate the number.
    auto ourPings = [&] {
        size_t n = 0;
        for (const auto& f : framesOf(script.written(), frameType::ping))
            if (f.header.has(flagSyn)) ++n;
        return n;
    };
    // Three keep-alive pings went unanswered, each past its timeout.
    ASSERT_TRUE(runUntil(script.io, [&] { return ourPings() >= 3 || script.under->isClosed(); }));
    EXPECT_FALSE(script.under->isClosed()) << script.under->closeReason().message();
    // The sending loop ignores write errors, so this flag is all that ends it. Draining without
    // setting it first would never run out of work.
    stop = true;
    closeAndDrain(script);
}

// A ping asked for by the application reports its timeout to the caller and nothing more. Unlike a
// failed keep-alive, it leaves the session open.
TEST(YamuxProtocol, PingWithoutAnswerTimesOut) {
    auto settings = testConfig();
    settings.pingTimeout = std::chrono::milliseconds(10);
    scriptedPeer script(false, settings);
    std::optional<error_code> result;
    spawn(script.io, [&]() -> awaitable<void> {
        auto [ec, rtt] = co_await script.under->asyncPing();
        result = ec;
    });
    ASSERT_TRUE(runUntil(script.io, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, errc::pingTimeout);
    EXPECT_FALSE(script.under->isClosed());
    closeAndDrain(script);
}

}  // namespace
}  // namespace p2p::yamux
