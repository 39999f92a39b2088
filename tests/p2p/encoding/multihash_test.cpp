/*
 * Checks the multihash layout, a varint code, a varint length and then the digest, in both
 * directions. Decoding has to consume the input exactly, and each way of failing has its own
 * error, so the tests compare the code and not just the failure.
 */
#include "p2p/encoding/multihash.hpp"
#include "p2p/encoding/errors.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

TEST(Multihash, EncodesAndDecodesIdentityAndSha256) {
    std::vector<uint8_t> data{1, 2, 3};
    auto identity = encodeMultihash(identityMultihash, data);
    EXPECT_EQ(identity, (std::vector<uint8_t>{0x00, 0x03, 1, 2, 3}));
    auto view = decodeMultihash(identity);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->code, identityMultihash);
    EXPECT_EQ(std::vector<uint8_t>(view->digest.begin(), view->digest.end()), data);

    std::vector<uint8_t> digest(32, 0xab);
    auto sha = encodeMultihash(sha256Multihash, digest);
    ASSERT_EQ(sha.size(), 34u);
    EXPECT_EQ(sha[0], 0x12);
    EXPECT_EQ(sha[1], 0x20);
    ASSERT_TRUE(decodeMultihash(sha));

    // Every proper prefix is truncated.
    for (size_t cut = 0; cut < sha.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto r = decodeMultihash(std::span(sha).first(cut));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), encodingErrc::truncated);
    }
}

TEST(Multihash, RejectsHostileInput) {
    // The huge length is 2^63 - 1, a valid varint, so it must be measured against the bytes that
    // remain. 0x80 0x00 is zero spelled in two bytes. The short SHA-256 case has a length that
    // matches its data, but that code requires 32 bytes.
    struct {
        std::string name;
        std::vector<uint8_t> bytes;
        encodingErrc error;
    } cases[] = {
        {"trailing byte", {0x00, 0x01, 0xaa, 0xbb}, encodingErrc::trailingBytes},
        {"length past end", {0x00, 0x05, 0xaa}, encodingErrc::truncated},
        {"huge length",
         {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
         encodingErrc::truncated},
        {"non-minimal code", {0x80, 0x00, 0x00}, encodingErrc::malformedVarint},
        {"overlong length varint",
         {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         encodingErrc::malformedVarint},
        {"short sha-256", {0x12, 0x01, 0xaa}, encodingErrc::invalidDigestLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeMultihash(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace p2p
