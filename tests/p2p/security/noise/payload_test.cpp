/*
 * Tests the handshake payload that ties a peer's long-term identity key to its Noise static key.
 * makePayload signs the static key and encodes the protobuf message, and verifyPayload decodes it,
 * checks the signature against the static key given to it and returns the identity. The tests fix
 * the exact byte layout, run a full round trip and check the error for altered or incomplete
 * payloads.
 */
#include "p2p/security/noise/payload.hpp"

#include "p2p/crypto/errors.hpp"
#include "p2p/security/noise/errors.hpp"

#include <gtest/gtest.h>

namespace p2p::noise {
namespace {

using bytes = std::vector<uint8_t>;

privateKey fixedKey(uint8_t fill) {
    bytes seed(privateKey::ed25519SeedLength, fill);
    auto key = privateKey::fromEd25519Seed(seed);
    EXPECT_TRUE(key.has_value());
    return *key;
}

// The bytes are only signed and compared here, so no matching private key is needed.
dhPublicKey staticKey(uint8_t fill) {
    dhPublicKey key;
    key.fill(fill);
    return key;
}

TEST(NoisePayload, SignsTheStaticKeyWithThePrefix) {
    auto signed_ = staticKeySignedData(staticKey(0xab));
    // The prefix is 24 characters long and the 32-byte key follows it directly, 56 bytes in all.
    std::string prefix(signed_.begin(), signed_.begin() + 24);
    EXPECT_EQ(prefix, "noise-libp2p-static-key:");
    ASSERT_EQ(signed_.size(), 24u + 32u);
    EXPECT_EQ(signed_.back(), 0xab);
}

TEST(NoisePayload, WireLayoutFollowsTheSchema) {
    // identity_key (field 1) holds the 36-byte Ed25519 PublicKey message, identity_sig
    // (field 2) the 64-byte signature, extensions (field 4) one stream_muxers (field 2).
    auto key = fixedKey(1);
    auto payload = makePayload(key, staticKey(2), {"/yamux/1.0.0"});
    ASSERT_TRUE(payload);
    const auto& p = *payload;
    // The sum is 120: 40 bytes before the signature, 64 for the signature and 16 for the
    // extensions. The offsets below follow from it.
    ASSERT_EQ(p.size(), 2u + 36u + 2u + 64u + 2u + 2u + 12u);
    // A protobuf tag is the field number times 8 plus the wire type, which is 2 for
    // length-prefixed data. Field 1 gives 0x0a, field 2 gives 0x12 and field 4 gives 0x22.
    EXPECT_EQ(p[0], 0x0a);
    EXPECT_EQ(p[1], 36);
    EXPECT_EQ(bytes(p.begin() + 2, p.begin() + 38), key.publicKey().bytes());
    EXPECT_EQ(p[38], 0x12);
    EXPECT_EQ(p[39], 64);
    EXPECT_TRUE(
        key.publicKey().verify(staticKeySignedData(staticKey(2)), bytes(p.begin() + 40, p.begin() + 104)));
    // The extensions hold 14 bytes: a tag, a length and the 12 characters of the muxer name.
    EXPECT_EQ(bytes(p.begin() + 104, p.begin() + 108), (bytes{0x22, 14, 0x12, 12}));
    EXPECT_EQ(std::string(p.begin() + 108, p.end()), "/yamux/1.0.0");

    auto bare = makePayload(key, staticKey(2), {});
    ASSERT_TRUE(bare);
    // With no muxers the extensions field is left out entirely, 120 - 16 = 104, instead of being
    // written empty.
    EXPECT_EQ(bare->size(), 104u);
}

TEST(NoisePayload, VerifiesAndIdentifiesTheSigner) {
    auto key = fixedKey(3);
    auto payload = makePayload(key, staticKey(4), {"/yamux/1.0.0", "/mplex/6.7.0"});
    ASSERT_TRUE(payload);
    auto identity = verifyPayload(*payload, staticKey(4));
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(identity->id, key.peerId());
    ASSERT_TRUE(identity->key);
    EXPECT_EQ(*identity->key, key.publicKey());
    // The muxers come back in the order they were given.
    EXPECT_EQ(identity->streamMuxers, (std::vector<std::string>{"/yamux/1.0.0", "/mplex/6.7.0"}));
}

TEST(NoisePayload, RejectsBadPayloads) {
    auto key = fixedKey(5);
    auto good = *makePayload(key, staticKey(6), {});
    auto flippedSig = good;
    // The signature starts at byte 40, so this changes its eleventh byte and leaves the encoding
    // valid.
    flippedSig[50] ^= 1;
    // The cut at 38 falls between two fields, so both halves are well-formed protobuf and fail
    // only because a required field is absent.
    auto onlyKey = bytes(good.begin(), good.begin() + 38);
    auto onlySig = bytes(good.begin() + 38, good.end());
    // A PublicKey message with an unknown key type (9) and 32 data bytes.
    bytes badKey = {0x0a, 36, 0x08, 0x09, 0x12, 32};
    // Six header bytes plus 32 data bytes make the 38 announced by the outer length of 36. The
    // good signature field is then appended, so the key type is the fault that gets reported.
    badKey.resize(38, 7);
    badKey.insert(badKey.end(), good.begin() + 38, good.end());
    struct {
        const char* name;
        bytes payload;
        dhPublicKey remoteStatic;
        // Held as a general error code because the cases mix errors of the noise and crypto
        // categories.
        boost::system::error_code expected;
    } cases[] = {
        {"signature over another static key", good, staticKey(7), errc::invalidSignature},
        {"flipped signature byte", flippedSig, staticKey(6), errc::invalidSignature},
        {"no signature", onlyKey, staticKey(6), errc::malformedPayload},
        {"no key", onlySig, staticKey(6), errc::malformedPayload},
        {"empty", {}, staticKey(6), errc::malformedPayload},
        {"not protobuf", bytes(40, 0xff), staticKey(6), errc::malformedPayload},
        {"truncated", bytes(good.begin(), good.end() - 1), staticKey(6), errc::malformedPayload},
        {"unknown key type", badKey, staticKey(6), cryptoErrc::malformedKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto identity = verifyPayload(c.payload, c.remoteStatic);
        ASSERT_FALSE(identity.has_value());
        EXPECT_EQ(identity.error(), c.expected) << identity.error().message();
    }
}

}  // namespace
}  // namespace p2p::noise
