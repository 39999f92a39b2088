/*
 * Checks relay messages at two levels: the protobuf bodies, compared byte by byte and by round
 * trip, and the length-prefixed frames that carry them on a stream. Frame tests run a writer and a
 * reader coroutine on one io_context, joined by an in-memory pipe that can limit how much a read
 * returns. That makes it possible to try many splits of the same input and to see what the reader
 * leaves behind for the next user of the stream.
 */
#include "p2p/protocol/relay/messages.hpp"

#include "p2p/crypto/private_key.hpp"
#include "tests/support/async_pipe.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace p2p::relay {
namespace {

hopMessage hopOf(hopType type) {
    hopMessage m;
    m.type = type;
    return m;
}

stopMessage stopOf(stopType type) {
    stopMessage m;
    m.type = type;
    return m;
}

peerId somePeer() {
    return privateKey::generateEd25519().value().peerId();
}

multiaddr addr(std::string_view text) {
    return multiaddr::fromString(text).value();
}

// Takes the first vector by value, so the caller's copy stays as it was and can still be compared
// later.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What one read attempt gave: the error, if any, the frame's body without its length prefix, and
// the bytes after it.
struct readOutcome {
    error_code ec;
    std::vector<uint8_t> body;
    std::vector<uint8_t> rest;  // what the stream still held after the frame
};

// Writes `input` into one end of a pipe (ending it), reads one frame at the other end and
// then everything left, `chunk` bytes per read at most.
readOutcome readFrameFrom(const std::vector<uint8_t>& input, size_t chunk) {
    // Both coroutines run inside io.run() on this thread, so the references they hold to input and
    // out stay valid while they work and no locking is needed.
    asio::io_context io;
    auto [a, b] = testing::makePipe(io, chunk);
    readOutcome out;
    asio::co_spawn(
        io,
        [a = a, &input]() -> awaitable<void> {
            co_await a->asyncWrite(asio::buffer(input));
            // Ending the write side gives the reader its eof. Without it the drain loop below
            // would wait for more bytes, and the truncated inputs would never be reported.
            co_await a->asyncCloseWrite();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [b = b, &out]() -> awaitable<void> {
            std::tie(out.ec, out.body) = co_await asyncReadFrame(*b);
            uint8_t buffer[64];
            while (true) {
                auto [ec, n] = co_await b->asyncReadSome(asio::buffer(buffer));
                // Stores the bytes before looking at the error, so data delivered together with
                // the eof is not lost.
                out.rest.insert(out.rest.end(), buffer, buffer + n);
                if (ec) break;
            }
        },
        asio::detached);
    io.run();
    return out;
}

TEST(RelayMessages, EncodeAsTheProtobufSchemaSays) {
    // type = RESERVE is field 1 varint 0; the frame puts the length in front.
    EXPECT_EQ(encodeMessage(hopOf(hopType::reserve)), (std::vector<uint8_t>{0x08, 0x00}));
    EXPECT_EQ(encodeFrame(hopOf(hopType::reserve)), (std::vector<uint8_t>{0x02, 0x08, 0x00}));

    // STATUS OK: type 2, then field 5 = 100.
    auto ok = hopOf(hopType::status);
    ok.status = status::ok;
    EXPECT_EQ(encodeMessage(ok), (std::vector<uint8_t>{0x08, 0x02, 0x28, 0x64}));

    // StopMessage STATUS PERMISSION_DENIED: type 1, field 4 = 202 (two varint bytes).
    auto denied = stopOf(stopType::status);
    // 202 is 0x4a in its low seven bits, plus the continuation bit 0xca, then 1. A StopMessage has
    // its status under tag 0x20, a HopMessage under 0x28, so the two encoders are not
    // interchangeable.
    denied.status = status::permissionDenied;
    EXPECT_EQ(encodeMessage(denied), (std::vector<uint8_t>{0x08, 0x01, 0x20, 0xca, 0x01}));

    // CONNECT with a peer: field 2 holds a Peer whose field 1 is the ID's bytes.
    auto target = somePeer();
    auto connect = hopOf(hopType::connect);
    connect.peer = peerInfo{target, {}};
    // The outer length counts the inner tag and length byte as well. An Ed25519 peer ID has 38
    // bytes, so the lengths are 40 and 38, and both fit in one varint byte.
    std::vector<uint8_t> expected{0x08, 0x01,
                                  0x12, static_cast<uint8_t>(target.bytes().size() + 2),
                                  0x0a, static_cast<uint8_t>(target.bytes().size())};
    expected.insert(expected.end(), target.bytes().begin(), target.bytes().end());
    EXPECT_EQ(encodeMessage(connect), expected);

    // Limit fields: duration (field 1) and data (field 2); only those set are written.
    auto limited = stopOf(stopType::connect);
    // With no data limit the Limit body is just the tag 0x08 and 120 = 0x78, two bytes in field 3.
    limited.limit = limit{120, std::nullopt};
    EXPECT_EQ(encodeMessage(limited), (std::vector<uint8_t>{0x08, 0x00, 0x1a, 0x02, 0x08, 0x78}));
}

TEST(RelayMessages, EveryFieldSurvivesARoundTrip) {
    // Sets all the optional parts at once, a combination no real message needs, so that a field
    // lost or swapped by either direction breaks the comparison.
    auto hop = hopOf(hopType::status);
    hop.peer = peerInfo{somePeer(), {addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip6/::1/udp/1/quic-v1")}};
    hop.reservation =
        reservationInfo{1700000000, {addr("/ip4/5.6.7.8/tcp/4001")}, std::vector<uint8_t>{1, 2, 3}};
    hop.limit = limit{60, 1u << 20};
    hop.status = status::ok;
    auto decodedHop = decodeHopMessage(encodeMessage(hop));
    ASSERT_TRUE(decodedHop);
    EXPECT_EQ(*decodedHop, hop);

    auto stop = stopOf(stopType::connect);
    stop.peer = peerInfo{somePeer(), {}};
    // Leaves the duration unset, to show that an absent limit comes back as absent and not as
    // zero.
    stop.limit = limit{std::nullopt, 4096};
    auto decodedStop = decodeStopMessage(encodeMessage(stop));
    ASSERT_TRUE(decodedStop);
    EXPECT_EQ(*decodedStop, stop);
}

TEST(RelayMessages, DecodingToleratesWhatOthersMaySendAndRefusesTheRest) {
    auto id = somePeer().bytes();
    // Wraps arbitrary bytes as the peer ID of a CONNECT. A 3-byte ID gives the lengths 5 and 3, so
    // the framing is right and a refusal must come from the ID itself.
    auto withPeerId = [](std::vector<uint8_t> idBytes) {
        std::vector<uint8_t> out{0x08, 0x01,
                                 0x12, static_cast<uint8_t>(idBytes.size() + 2),
                                 0x0a, static_cast<uint8_t>(idBytes.size())};
        out.insert(out.end(), idBytes.begin(), idBytes.end());
        return out;
    };
    // The truncated case announces 5 bytes and supplies 1. The unknown field is number 7, and the
    // unknown status is 0x16 + 128 = 150; both must decode, or a newer peer could not talk to this
    // code.
    struct {
        const char* name;
        std::vector<uint8_t> body;
        bool ok;
    } cases[] = {
        {"empty", {}, false},
        {"no type", {0x28, 0x64}, false},
        {"type out of range", {0x08, 0x07}, false},
        {"not protobuf", {0xff, 0xff}, false},
        {"truncated field", {0x08, 0x01, 0x12, 0x05, 0x0a}, false},
        {"peer id that is no peer id", withPeerId({0x12, 0x01, 0x00}), false},
        {"empty peer id", withPeerId({}), false},
        {"good peer", withPeerId(id), true},
        {"unknown field", {0x08, 0x00, 0x38, 0x01}, true},
        {"unknown status", {0x08, 0x02, 0x28, 0x96, 0x01}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hop = decodeHopMessage(c.body);
        EXPECT_EQ(hop.has_value(), c.ok);
        if (!hop) {
            // Whatever is wrong with the body, callers see one error and need no knowledge of
            // protobuf failures.
            EXPECT_EQ(hop.error(), make_error_code(errc::malformedMessage));
        }
    }
    // A status value from a newer protocol revision is not mistaken for one we know.
    auto unknown = decodeHopMessage(std::vector<uint8_t>{0x08, 0x02, 0x28, 0x96, 0x01}).value();
    EXPECT_FALSE(unknown.status);

    // Reservation addresses that do not decode are dropped, the rest kept.
    auto good = addr("/ip4/1.2.3.4/tcp/1");
    // The reservation's length adds 2 bytes for expire, 2 for the first address's tag and length,
    // the address, and 2 for the empty address appended last. The good address takes 8 bytes, so
    // the length is 14.
    std::vector<uint8_t> body{0x08, 0x02, 0x1a, static_cast<uint8_t>(2 + 2 + good.bytes().size() + 2),
                              0x08, 0x01, 0x12, static_cast<uint8_t>(good.bytes().size())};
    body.insert(body.end(), good.bytes().begin(), good.bytes().end());
    // An address entry of length zero, the one expected to disappear from the result.
    body.insert(body.end(), {0x12, 0x00});
    auto withAddrs = decodeHopMessage(body);
    ASSERT_TRUE(withAddrs);
    ASSERT_TRUE(withAddrs->reservation);
    EXPECT_EQ(withAddrs->reservation->expire, 1u);
    EXPECT_EQ(withAddrs->reservation->addrs, std::vector<multiaddr>{good});
}

TEST(RelayMessages, StatusesMapToErrors) {
    // A status received from the other side maps to malformedRequest or unexpectedRequest, kept
    // apart from the malformedMessage that decoding reports for bytes we could not read ourselves.
    struct {
        status s;
        error_code expected;
    } cases[] = {
        {status::ok, {}},
        {status::reservationRefused, errc::reservationRefused},
        {status::resourceLimitExceeded, errc::resourceLimitExceeded},
        {status::permissionDenied, errc::permissionDenied},
        {status::connectionFailed, errc::connectionFailed},
        {status::noReservation, errc::noReservation},
        {status::malformedMessage, errc::malformedRequest},
        {status::unexpectedMessage, errc::unexpectedRequest},
        {status::unused, errc::unknownStatus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.s));
        EXPECT_EQ(statusError(c.s), c.expected);
    }
}

TEST(RelayMessages, AFrameIsReadWholeInEverySplitAndNothingBeyondIt) {
    auto hop = hopOf(hopType::connect);
    hop.peer = peerInfo{somePeer(), {addr("/ip4/1.2.3.4/tcp/4001")}};
    auto frame = encodeFrame(hop);
    std::vector<uint8_t> trailer{'/', 'm', 's', '\n'};
    auto input = concat(frame, trailer);
    // From single bytes up to the whole input in one read. In the large sizes the trailer is
    // available together with the frame, so a reader that takes more than the frame needs would
    // leave a short rest.
    for (size_t chunk = 1; chunk <= input.size(); ++chunk) {
        SCOPED_TRACE(chunk);
        auto out = readFrameFrom(input, chunk);
        ASSERT_FALSE(out.ec) << out.ec.message();
        EXPECT_EQ(decodeHopMessage(out.body).value(), hop);
        EXPECT_EQ(out.rest, trailer);
    }
}

TEST(RelayMessages, HostileFramesAreRefused) {
    std::vector<uint8_t> atLimit{0x80, 0x20};  // 4096
    // The prefix above is written out by hand and has to match maxMessageSize; the body is zeros
    // because frame reading does not decode it.
    atLimit.resize(2 + maxMessageSize, 0);
    // The oversized cases send a prefix and no body. Expecting messageTooLarge and not eof shows
    // that the length is judged before the body is awaited. 0x81 0x20 is 1 + 32 * 128 = 4097, and
    // 0x80 0x00 is zero spelled in two bytes.
    struct {
        const char* name;
        std::vector<uint8_t> input;
        error_code expected;
    } cases[] = {
        {"one over the limit", {0x81, 0x20}, errc::messageTooLarge},
        {"huge length", {0xff, 0xff, 0xff, 0xff, 0x0f}, errc::messageTooLarge},
        {"overlong varint", std::vector<uint8_t>(10, 0xff), errc::malformedMessage},
        {"varint not minimal", {0x80, 0x00}, errc::malformedMessage},
        {"ends in the prefix", {0x80}, asio::error::eof},
        {"ends in the body", {0x05, 0x08, 0x00}, asio::error::eof},
        {"nothing at all", {}, asio::error::eof},
        {"exactly at the limit", atLimit, {}},
        {"empty body", {0x00}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte per read and no limit at all, so the verdict must not depend on how the bytes
        // arrive.
        for (size_t chunk : {size_t{1}, SIZE_MAX}) {
            auto out = readFrameFrom(c.input, chunk);
            EXPECT_EQ(out.ec, c.expected) << out.ec.message();
        }
    }
}

TEST(RelayMessages, TypedReadersDecodeOrReportMalformed) {
    asio::io_context io;
    auto [a, b] = testing::makePipe(io);
    auto sent = stopOf(stopType::status);
    sent.status = status::ok;
    // The second frame is complete, with length 2, but its body is no message: the error has to
    // come from decoding and not from the stream.
    auto bytes = concat(encodeFrame(sent), {0x02, 0xff, 0xff});
    error_code first, second;
    stopMessage got;
    asio::co_spawn(
        io, [a = a, &bytes]() -> awaitable<void> { co_await a->asyncWrite(asio::buffer(bytes)); },
        asio::detached);
    asio::co_spawn(
        io,
        [b = b, &first, &second, &got]() -> awaitable<void> {
            // The two reads share the pipe, so the second finds its frame only if the first
            // stopped exactly at the end of its own.
            std::tie(first, got) = co_await asyncReadStopMessage(*b);
            std::tie(second, std::ignore) = co_await asyncReadHopMessage(*b);
        },
        asio::detached);
    io.run();
    EXPECT_FALSE(first);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(second, make_error_code(errc::malformedMessage));
}

}  // namespace
}  // namespace p2p::relay
