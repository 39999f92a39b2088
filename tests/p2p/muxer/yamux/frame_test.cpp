/*
 * Checks how a yamux frame header is turned into bytes by encodeHeader and back by decodeHeader.
 * Known headers are compared with bytes written out by hand, and computed ones must survive
 * encoding followed by decoding. Decoding refuses bad versions and types but passes unknown flag
 * bits on to the caller. The last test sorts errors into protocol violations and others.
 */
#include "p2p/muxer/yamux/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::yamux {
namespace {

// Missing values at the end stay zero; more values than the array holds make at() throw instead of
// writing past it.
headerBytes bytesOf(std::initializer_list<int> values) {
    headerBytes out{};
    size_t i = 0;
    for (int v : values) out.at(i++) = static_cast<uint8_t>(v);
    return out;
}

struct knownCase {
    std::string name;
    frameHeader header;
    headerBytes bytes;
};

// Headers written out by hand from the field layout: version, type, flags, stream id, length.
const std::vector<knownCase>& knownCases() {
    // Static, so the returned reference stays valid. Numbers are big-endian: in "fin and ack" the
    // flags 4 | 2 are written 0, 6 and the id 0x80000001 starts with its 0x80 byte.
    static const std::vector<knownCase> cases = {
        {"open stream 1",
         {frameType::windowUpdate, flagSyn, 1, 0},
         bytesOf({0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0})},
        {"data on stream 2",
         {frameType::data, 0, 2, 0x01020304},
         bytesOf({0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 3, 4})},
        {"fin and ack",
         {frameType::data, flagFin | flagAck, 0x80000001, 0},
         bytesOf({0, 0, 0, 6, 0x80, 0, 0, 1, 0, 0, 0, 0})},
        {"reset", {frameType::windowUpdate, flagRst, 7, 0}, bytesOf({0, 1, 0, 8, 0, 0, 0, 7, 0, 0, 0, 0})},
        {"ping request",
         {frameType::ping, flagSyn, 0, 0xdeadbeef},
         bytesOf({0, 2, 0, 1, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef})},
        {"ping answer", {frameType::ping, flagAck, 0, 42}, bytesOf({0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 42})},
        {"go away protocol error",
         {frameType::goAway, 0, 0, static_cast<uint32_t>(goAwayCode::protocolError)},
         bytesOf({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"largest values",
         {frameType::windowUpdate, 0xffff, 0xffffffff, 0xffffffff},
         bytesOf({0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
    };
    return cases;
}

TEST(YamuxFrame, EncodesAndDecodesKnownHeaders) {
    for (const auto& c : knownCases()) {
        SCOPED_TRACE(c.name);
        // Testing both directions against fixed bytes catches a mistake that encoder and decoder
        // share, which a round trip would miss.
        EXPECT_EQ(encodeHeader(c.header), c.bytes);
        auto decoded = decodeHeader(c.bytes);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, c.header);
    }
}

TEST(YamuxFrame, EncodesIntoACallersBuffer) {
    std::array<uint8_t, headerSize + 2> buffer{};
    // The buffer is two bytes longer than a header; this marker at its end must outlive the
    // encoding.
    buffer.back() = 0x55;
    frameHeader header{frameType::data, flagSyn, 3, 5};
    encodeHeader(header, std::span<uint8_t, headerSize>(buffer.data(), headerSize));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + headerSize, encodeHeader(header).begin()));
    EXPECT_EQ(buffer.back(), 0x55);
}

TEST(YamuxFrame, RejectsBadVersionAndUnknownType) {
    struct badCase {
        std::string name;
        headerBytes bytes;
        errc expected;
    };
    // The other fields hold values that would be accepted, so the version or the type is the
    // reason for the refusal.
    const std::vector<badCase> cases = {
        {"version 1", bytesOf({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), errc::invalidVersion},
        {"version 255", bytesOf({255, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), errc::invalidVersion},
        {"type 4", bytesOf({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), errc::invalidType},
        {"type 255", bytesOf({0, 255, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), errc::invalidType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeHeader(c.bytes);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), make_error_code(c.expected));
    }
}

TEST(YamuxFrame, KeepsUnknownFlagBits) {
    auto decoded = decodeHeader(bytesOf({0, 0, 0x80, 0x11, 0, 0, 0, 1, 0, 0, 0, 0}));
    ASSERT_TRUE(decoded);
    // 0x8011 is 0x8000 | 0x10 | flagSyn: the two unknown bits are kept, and has() still finds syn
    // among them.
    EXPECT_EQ(decoded->flags, 0x8011);
    EXPECT_TRUE(decoded->has(flagSyn));
    EXPECT_FALSE(decoded->has(flagAck));
}

TEST(YamuxFrame, EveryHeaderRoundTrips) {
    // Each field at every byte position, so that no byte is swapped or shifted.
    for (int type = 0; type <= 3; ++type) {
        // The fields carry different values, so swapped fields show up too: at shift 8 they are
        // 0xa500, 0x5a00 and 0xc300. Flags have 16 bits, so shift % 16 repeats their two byte
        // positions while the 32-bit fields move on to the upper ones.
        for (int shift = 0; shift < 32; shift += 8) {
            frameHeader header{static_cast<frameType>(type), static_cast<uint16_t>(0xa5u << (shift % 16)),
                               0x5au << shift, 0xc3u << shift};
            auto decoded = decodeHeader(encodeHeader(header));
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, header);
        }
    }
}

TEST(YamuxErrors, ProtocolViolationsAreTold) {
    EXPECT_TRUE(isProtocolViolation(errc::windowExceeded));
    EXPECT_TRUE(isProtocolViolation(errc::invalidVersion));
    // A timeout or the end of the stream can happen with a peer that keeps to the protocol, so
    // neither counts as a violation; eof also shows that codes from another error category may be
    // passed in.
    EXPECT_FALSE(isProtocolViolation(errc::keepAliveTimeout));
    EXPECT_FALSE(isProtocolViolation(asio::error::eof));
    EXPECT_EQ(make_error_code(errc::windowExceeded).message(), "yamux data beyond the receive window");
}

}  // namespace
}  // namespace p2p::yamux
