/*
 * Checks unsigned varints: seven bits per byte, lowest first, with the top bit set while more
 * bytes follow. decodeVarint reports a status and fills in a result, and readVarint turns the same
 * outcomes into encoding errors.
 */
#include "p2p/encoding/varint.hpp"

#include "p2p/encoding/errors.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

std::vector<uint8_t> encode(uint64_t v) {
    std::vector<uint8_t> out;
    appendVarint(out, v);
    return out;
}

TEST(Varint, SpecVectorsRoundTrip) {
    // 300 is 2 * 128 + 44, so it becomes 0x2c | 0x80 = 0xac, then 0x02. The last value is the
    // largest allowed, 63 bits in nine bytes.
    struct {
        uint64_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {1, {0x01}},
        {127, {0x7f}},
        {128, {0x80, 0x01}},
        {255, {0xff, 0x01}},
        {300, {0xac, 0x02}},
        {16384, {0x80, 0x80, 0x01}},
        {(1ull << 63) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(encode(c.value), c.bytes);
        decodedVarint d;
        ASSERT_EQ(decodeVarint(c.bytes, d), varintStatus::ok);
        EXPECT_EQ(d.value, c.value);
        EXPECT_EQ(d.length, c.bytes.size());
        // Every shorter prefix, including the empty one, ends while more bytes are expected, so it
        // is incomplete and not malformed.
        for (size_t cut = 0; cut < c.bytes.size(); ++cut)
            EXPECT_EQ(decodeVarint(std::span(c.bytes).first(cut), d), varintStatus::incomplete);
    }
}

TEST(Varint, RejectsNonMinimalAndOverlongInput) {
    decodedVarint d;
    std::vector<uint8_t> nonMinimal{0x81, 0x00};
    EXPECT_EQ(decodeVarint(nonMinimal, d), varintStatus::malformed);
    // Nine bytes is the maximum, so ten continuation bytes are refused instead of being reported
    // as incomplete.
    std::vector<uint8_t> tenBytes(10, 0x80);
    EXPECT_EQ(decodeVarint(tenBytes, d), varintStatus::malformed);
    std::vector<uint8_t> over63(9, 0xff);  // a tenth byte would be needed
    EXPECT_EQ(decodeVarint(over63, d), varintStatus::malformed);
}

TEST(Varint, ReadVarintReportsCodecErrors) {
    // The 0x05 belongs to the next value. Reading stops after two bytes, and length tells the
    // caller where to continue.
    std::vector<uint8_t> twoValues{0xac, 0x02, 0x05};
    auto first = readVarint(twoValues);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, 300u);
    EXPECT_EQ(first->length, 2u);
    EXPECT_EQ(readVarint(std::span(twoValues).first(1)).error(), encodingErrc::truncated);
    EXPECT_EQ(readVarint({}).error(), encodingErrc::truncated);
    std::vector<uint8_t> nonMinimal{0x80, 0x00};
    EXPECT_EQ(readVarint(nonMinimal).error(), encodingErrc::malformedVarint);
}

}  // namespace
}  // namespace p2p
