/*
 * Checks the wire form of hole punch messages: encodeMessage and decodeMessage on bare bodies,
 * encodeFrame and asyncReadMessage on bodies with a varint length in front. Encodings are compared
 * with fixed bytes, and bodies that must be refused or partly dropped are decoded. Tests of the
 * reader go through readFrom, which feeds raw bytes into a pipe, reads a given number of messages
 * and reports how many bytes are left. maxMessageSize ties the two halves together: the encoder
 * must stay within it and the reader must refuse a longer length.
 */
#include "p2p/protocol/holepunch/message.hpp"

#include "p2p/encoding/varint.hpp"
#include "tests/support/async_pipe.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace p2p::holepunch {
namespace {

multiaddr addr(std::string_view text) {
    return multiaddr::fromString(text).value();
}

// Builds the frame apart from encodeFrame, so it can serve as the expected value for it: a body of
// {0x08, 0x64} becomes {0x02, 0x08, 0x64}.
std::vector<uint8_t> framed(std::vector<uint8_t> body) {
    std::vector<uint8_t> out;
    appendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct readOutcome {
    std::vector<std::pair<error_code, holePunchMessage>> messages;
    size_t leftover = 0;  // bytes still readable after the reads
};

// Writes `bytes` into one end of a pipe (then ends it), reads `count` messages from the
// other `chunk` bytes at a time, and counts what the reads left behind.
readOutcome readFrom(const std::vector<uint8_t>& bytes, size_t count, size_t chunk = SIZE_MAX) {
    // One thread drives everything: run() below returns once the coroutine has finished, so its
    // references to locals of this function stay valid throughout.
    asio::io_context io;
    auto [writer, reader] = testing::makePipe(io, chunk);
    readOutcome out;
    asio::co_spawn(
        io,
        [&, w = writer, r = reader]() -> awaitable<void> {
            // The same coroutine writes and then reads, so the pipe has to take in the whole input
            // here; a write that waited for the reader would never complete.
            co_await w->asyncWrite(asio::buffer(bytes));
            // Ending the stream turns a cut-off frame into an eof error, and it is also what ends
            // the counting loop below.
            co_await w->asyncCloseWrite();
            for (size_t i = 0; i < count; ++i) {
                auto [ec, message] = co_await asyncReadMessage(*r);
                // A failed read is stored too, and reading goes on, so there is one entry per
                // requested message and callers can index by read.
                out.messages.emplace_back(ec, std::move(message));
            }
            std::vector<uint8_t> rest(64 * 1024);
            while (true) {
                auto [ec, n] = co_await r->asyncReadSome(asio::buffer(rest));
                if (ec) break;
                out.leftover += n;
            }
        },
        asio::detached);
    io.run();
    return out;
}

TEST(HolePunchMessage, KnownEncodings) {
    struct caseT {
        const char* name;
        holePunchMessage message;
        std::vector<uint8_t> body;
    };
    // Fixed bytes catch a mistake that the encoder and decoder share, which a round trip would let
    // through.
    const std::vector<caseT> cases = {
        // type = 100 (field 1 varint), ObsAddrs = /ip4/1.2.3.4/tcp/5 (field 2 bytes).
        {"connect",
         {messageType::connect, {addr("/ip4/1.2.3.4/tcp/5")}},
         {0x08, 0x64, 0x12, 0x08, 0x04, 0x01, 0x02, 0x03, 0x04, 0x06, 0x00, 0x05}},
        // 300 = 0b10_0101100: 0xac 0x02.
        {"sync", {messageType::sync, {}}, {0x08, 0xac, 0x02}},
        {"connect without addresses", {messageType::connect, {}}, {0x08, 0x64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeMessage(c.message), c.body);
        EXPECT_EQ(encodeFrame(c.message), framed(c.body));
        auto decoded = decodeMessage(c.body);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, c.message);
    }
}

TEST(HolePunchMessage, RoundTripsEveryKindOfAddress) {
    holePunchMessage m{messageType::connect,
                       {addr("/ip4/198.51.100.7/tcp/4001"), addr("/ip4/198.51.100.7/udp/4001/quic-v1"),
                        addr("/ip6/2001:db8::1/tcp/443"), addr("/dns4/example.com/tcp/80")}};
    auto decoded = decodeMessage(encodeMessage(m));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, m);
}

TEST(HolePunchMessage, RefusesBodiesThatAreNotHolePunchMessages) {
    struct caseT {
        const char* name;
        std::vector<uint8_t> body;
    };
    // Syntax errors and well-formed bodies without a known type must give the same error. In the
    // length case the field claims 9 bytes and one follows.
    const std::vector<caseT> cases = {
        {"empty (no type)", {}},
        {"addresses but no type", {0x12, 0x02, 0x04, 0x01}},
        {"unknown type 200", {0x08, 0xc8, 0x01}},
        {"type 0", {0x08, 0x00}},
        {"truncated field", {0x08}},
        {"length past the end", {0x08, 0x64, 0x12, 0x09, 0x04}},
        {"garbage", {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeMessage(c.body);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), errc::malformedMessage);
    }
}

TEST(HolePunchMessage, DropsAddressesThatDoNotDecode) {
    // A valid address, an unknown protocol code, an empty one, then another valid one.
    std::vector<uint8_t> body{0x08, 0x64};
    // Appends one address field by hand, so that bytes no multiaddr would produce can be put in.
    // The length is written as a single byte, which is a valid varint only up to 127; the
    // addresses used here are far shorter.
    auto add = [&](std::vector<uint8_t> bytes) {
        body.push_back(0x12);
        body.push_back(static_cast<uint8_t>(bytes.size()));
        body.insert(body.end(), bytes.begin(), bytes.end());
    };
    add(addr("/ip4/1.2.3.4/tcp/5").bytes());
    add({0xff, 0xff, 0x03, 0x00});
    add({});
    add(addr("/ip4/5.6.7.8/udp/9/quic-v1").bytes());
    auto decoded = decodeMessage(body);
    ASSERT_TRUE(decoded);
    // The last address sits behind both bad entries, so finding it shows that a bad entry is
    // skipped and neither ends the list nor fails the message.
    EXPECT_EQ(decoded->obsAddrs,
              (std::vector<multiaddr>{addr("/ip4/1.2.3.4/tcp/5"), addr("/ip4/5.6.7.8/udp/9/quic-v1")}));
}

TEST(HolePunchMessage, LeavesOutAddressesBeyondTheSizeLimit) {
    // 63-character DNS labels make addresses of about 70 bytes: 100 of them cannot fit.
    holePunchMessage m{messageType::connect, {}};
    // Counting from 100 keeps the number at three digits: 60 + 3 = 63 characters, the longest
    // label DNS allows. The addresses are therefore distinct and equally long.
    for (int i = 0; i < 100; ++i)
        m.obsAddrs.push_back(
            addr("/dns4/" + std::string(60, 'a') + std::to_string(100 + i) + ".example/tcp/1"));
    auto body = encodeMessage(m);
    EXPECT_LE(body.size(), maxMessageSize);
    auto decoded = decodeMessage(body);
    ASSERT_TRUE(decoded);
    // The lower bound catches an encoder that gives up too early, and the upper one proves that
    // something was left out. The upper one also keeps the std::equal below within m.obsAddrs.
    ASSERT_GT(decoded->obsAddrs.size(), 40u);
    ASSERT_LT(decoded->obsAddrs.size(), 100u);
    // The ones kept are the first ones, in order.
    EXPECT_TRUE(std::equal(decoded->obsAddrs.begin(), decoded->obsAddrs.end(), m.obsAddrs.begin()));
    // The frame reader takes what the encoder makes.
    auto read = readFrom(encodeFrame(m), 1);
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_FALSE(read.messages[0].first);
    // Compared with the decoded body and not with m, because the frame must carry the same
    // shortened list as encodeMessage.
    EXPECT_EQ(read.messages[0].second, *decoded);
}

TEST(HolePunchMessage, ReadsFramesInEverySplitAndNothingBeyondThem) {
    holePunchMessage connect{
        messageType::connect,
        {addr("/ip4/198.51.100.7/tcp/4001"), addr("/ip4/198.51.100.7/udp/4001/quic-v1")}};
    holePunchMessage sync{messageType::sync, {}};
    auto bytes = encodeFrame(connect);
    auto second = encodeFrame(sync);
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.push_back(0x42);  // not a frame: must stay unread
    // Chunk sizes run from one byte to the whole input at once, so reads break inside the prefix
    // and the body, and the largest hands over both frames together. A reader that fetched ahead
    // would swallow part of the second frame or the final byte, and the leftover count would not
    // be 1.
    for (size_t chunk = 1; chunk <= bytes.size(); ++chunk) {
        SCOPED_TRACE(chunk);
        auto read = readFrom(bytes, 2, chunk);
        ASSERT_EQ(read.messages.size(), 2u);
        EXPECT_FALSE(read.messages[0].first);
        EXPECT_EQ(read.messages[0].second, connect);
        EXPECT_FALSE(read.messages[1].first);
        EXPECT_EQ(read.messages[1].second, sync);
        EXPECT_EQ(read.leftover, 1u);
    }
}

TEST(HolePunchMessage, ReaderRefusesHostileFrames) {
    // A body of exactly maxMessageSize: the type, then one unknown bytes field (tag 0x1a)
    // padded to the limit. Unknown fields are allowed; the limit is what counts.
    auto atLimit = [](size_t size) {
        std::vector<uint8_t> body{0x08, 0x64, 0x1a};
        // Works while the padding length takes two varint bytes, that is from 128 to 16383. For a
        // size of 1000: 3 bytes of start, 2 of length and 995 of padding.
        size_t padding = size - body.size() - 2;  // two bytes for the length varint
        appendVarint(body, padding);
        body.resize(size, 0x00);
        return body;
    };
    ASSERT_EQ(atLimit(maxMessageSize).size(), maxMessageSize);

    struct caseT {
        const char* name;
        std::vector<uint8_t> bytes;
        error_code expected;
    };
    // Here the whole body is present, so the refusal cannot come from missing data. hugePrefix is
    // the opposite: no body follows, so getting messageTooLarge and not eof shows that the length
    // is judged before the body is read.
    std::vector<uint8_t> overLimit;
    appendVarint(overLimit, maxMessageSize + 1);
    overLimit.resize(overLimit.size() + maxMessageSize + 1, 0x00);
    std::vector<uint8_t> hugePrefix;
    appendVarint(hugePrefix, uint64_t{1} << 40);
    // The non-minimal prefix stands for 3 and three bytes do follow, so its form is the reason for
    // refusal. In the eof cases the data simply stops: a prefix of 5, for example, is followed by
    // two bytes.
    const std::vector<caseT> cases = {
        {"at the limit", framed(atLimit(maxMessageSize)), {}},
        {"limit + 1", overLimit, errc::messageTooLarge},
        {"2^40 length", hugePrefix, errc::messageTooLarge},
        {"overlong varint", std::vector<uint8_t>(12, 0xff), errc::malformedMessage},
        {"non-minimal varint", {0x83, 0x00, 0x08, 0x64, 0x00}, errc::malformedMessage},
        {"zero-length body", {0x00}, errc::malformedMessage},
        {"not a message", framed({0xff, 0xff}), errc::malformedMessage},
        {"ends inside the prefix", {0x80}, asio::error::eof},
        {"ends inside the body", {0x05, 0x08, 0x64}, asio::error::eof},
        {"empty stream", {}, asio::error::eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seven bytes at a time makes the larger frames arrive over many reads.
        auto read = readFrom(c.bytes, 1, 7);
        ASSERT_EQ(read.messages.size(), 1u);
        EXPECT_EQ(read.messages[0].first, c.expected) << read.messages[0].first.message();
    }
}

}  // namespace
}  // namespace p2p::holepunch
