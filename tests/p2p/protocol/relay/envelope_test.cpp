/*
 * Checks the signed envelope: which bytes a signature covers, how sealing and opening mirror each
 * other, and which inputs opening refuses. Sealing takes a key, a domain, a payload type and a
 * payload; its bytes go back into open() with the same domain and type, and what comes out is
 * compared with what went in. A recorded voucher envelope ties the format to another
 * implementation. The refusal tests damage that recording or assemble protobuf fields by hand.
 */
#include "p2p/crypto/envelope.hpp"

#include "p2p/crypto/errors.hpp"
#include "p2p/protocol/relay/voucher.hpp"
#include "tests/p2p/crypto/key_vectors.hpp"
#include "tests/p2p/protocol/relay/relay_vectors.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

using relay::testing::hexBytes;

std::vector<uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

// A vector that does not parse makes value() throw, so the test stops at the key and not at a
// later, misleading assertion.
privateKey vectorKey(std::string_view hex) {
    return privateKey::fromBytes(testVectors::fromHex(hex)).value();
}

TEST(Envelope, SignedBytesAreLengthPrefixedDomainTypeAndPayload) {
    std::vector<uint8_t> type{0x03, 0x02};
    auto payload = bytesOf("hello");
    std::vector<uint8_t> expected{17};
    for (char c : std::string_view("libp2p-relay-rsvp")) expected.push_back(static_cast<uint8_t>(c));
    // With a 2-byte type and a 5-byte payload the whole comes to 1 + 17 + 1 + 2 + 1 + 5 = 27
    // bytes.
    expected.insert(expected.end(), {2, 0x03, 0x02, 5, 'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(envelope::signedBytes("libp2p-relay-rsvp", type, payload), expected);

    // Lengths of 128 and more take two varint bytes.
    std::vector<uint8_t> big(200, 0xab);
    // An empty domain and an empty type still put one zero length byte each in front. The length
    // 200 splits into 200 & 0x7f = 72, which with the continuation bit is 0xc8, and 200 >> 7 = 1.
    auto signedBig = envelope::signedBytes("", {}, big);
    ASSERT_EQ(signedBig.size(), 1 + 1 + 2 + 200u);
    EXPECT_EQ(signedBig[0], 0);
    EXPECT_EQ(signedBig[1], 0);
    EXPECT_EQ(signedBig[2], 0xc8);
    EXPECT_EQ(signedBig[3], 0x01);
}

TEST(Envelope, OpensAndReproducesAnEnvelopeSealedByJsLibp2p) {
    auto bytes = hexBytes(relay::testing::voucherEnvelopeHex);
    auto opened = envelope::open(bytes, relay::voucherDomain, relay::voucherPayloadType);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->signer().toString(), relay::testing::relayPeer);
    EXPECT_EQ(opened->payload(), hexBytes(relay::testing::voucherPayloadHex));
    EXPECT_EQ(opened->payloadType(), (std::vector<uint8_t>{0x03, 0x02}));
    EXPECT_EQ(opened->bytes(), bytes);

    // Ed25519 signatures are deterministic: sealing the same payload gives the same bytes.
    auto sealed = envelope::seal(vectorKey(testVectors::ed25519Private), relay::voucherDomain,
                                 relay::voucherPayloadType, hexBytes(relay::testing::voucherPayloadHex));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->bytes(), bytes);
}

TEST(Envelope, SealsAndOpensWithEveryKeyType) {
    struct {
        const char* name;
        privateKey key;
    } cases[] = {
        {"ed25519", privateKey::generateEd25519().value()},
        {"secp256k1", vectorKey(testVectors::secp256k1Private)},
        {"ecdsa", vectorKey(testVectors::ecdsaPrivate)},
        {"rsa", vectorKey(testVectors::rsaPrivate)},
    };
    std::vector<uint8_t> type{0x03, 0x01};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sealed = envelope::seal(c.key, "test-domain", type, bytesOf("payload"));
        ASSERT_TRUE(sealed);
        auto opened = envelope::open(sealed->bytes(), "test-domain", type);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->signer(), c.key.peerId());
        EXPECT_EQ(opened->payload(), bytesOf("payload"));
        // Compared with the envelope just sealed and not with a second seal, so the check also
        // holds for key types whose signatures differ from run to run.
        EXPECT_EQ(opened->signature(), sealed->signature());
    }
}

TEST(Envelope, EmptyPayloadTypeAndPayloadAreAllowed) {
    auto key = privateKey::generateEd25519().value();
    auto sealed = envelope::seal(key, "d", {}, {});
    ASSERT_TRUE(sealed);
    auto opened = envelope::open(sealed->bytes(), "d", {});
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->payload().empty());
}

TEST(Envelope, ASignatureHoldsForItsDomainAndTypeOnly) {
    auto bytes = hexBytes(relay::testing::voucherEnvelopeHex);
    // The domain is part of the signed bytes, so a wrong one shows up as a signature that does not
    // verify.
    EXPECT_EQ(envelope::open(bytes, "libp2p-routing-state", relay::voucherPayloadType).error(),
              make_error_code(envelopeErrc::invalidSignature));
    // A differing payload type has an error of its own, so a caller can tell a valid envelope of
    // another kind from a forged one.
    std::vector<uint8_t> otherType{0x03, 0x01};
    EXPECT_EQ(envelope::open(bytes, relay::voucherDomain, otherType).error(),
              make_error_code(envelopeErrc::wrongPayloadType));
}

TEST(Envelope, EveryChangedOrMissingByteIsRefused) {
    auto bytes = hexBytes(relay::testing::voucherEnvelopeHex);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The lowest bit changes a value slightly; the top bit is also the varint continuation
        // bit, so flipping it in a tag or length shifts how the rest is parsed.
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            SCOPED_TRACE(::testing::Message() << "byte " << i << " ^ " << int(flip));
            auto tampered = bytes;
            tampered[i] ^= flip;
            EXPECT_FALSE(envelope::open(tampered, relay::voucherDomain, relay::voucherPayloadType));
        }
    }
    // Stops one short of the full size, because the complete envelope is valid.
    for (size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(::testing::Message() << "first " << n << " bytes");
        EXPECT_FALSE(
            envelope::open(std::span(bytes.data(), n), relay::voucherDomain, relay::voucherPayloadType));
    }
}

TEST(Envelope, HostileInputsAreRefused) {
    auto key = privateKey::generateEd25519().value();
    auto good = envelope::seal(key, "d", {}, bytesOf("x")).value();
    auto keyBytes = key.publicKey().bytes();
    // Builds one length-delimited protobuf field. The length is a single byte, so a value must
    // stay below 128 bytes; the Ed25519 key and its 64-byte signature do.
    auto field = [](uint8_t tag, const std::vector<uint8_t>& value) {
        std::vector<uint8_t> out{tag, static_cast<uint8_t>(value.size())};
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Tags are field number * 8 + 2: 0x0a is field 1 (key), 0x1a field 3 (payload), 0x2a field 5
    // (signature). The signature used is a genuine one, so the cases turn on the absent or
    // unusable field.
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        boost::system::error_code expected;
    } cases[] = {
        {"empty", {}, envelopeErrc::malformedEnvelope},
        {"not protobuf", {0xff, 0xff, 0xff}, envelopeErrc::malformedEnvelope},
        {"no signature", join({field(0x0a, keyBytes), field(0x1a, bytesOf("x"))}),
         envelopeErrc::malformedEnvelope},
        {"no key", join({field(0x1a, bytesOf("x")), field(0x2a, good.signature())}),
         envelopeErrc::malformedEnvelope},
        {"key of no known type",
         join({field(0x0a, {0x08, 0x09, 0x12, 0x01, 0x00}), field(0x2a, good.signature())}),
         cryptoErrc::unsupportedKeyType},
        {"oversized", std::vector<uint8_t>(envelope::maxEncodedLength + 1, 0),
         envelopeErrc::malformedEnvelope},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = envelope::open(c.bytes, "d", {});
        ASSERT_FALSE(opened);
        // For the key case the test asks just for the crypto category: the error must come from
        // key parsing and pass through open() unchanged in kind.
        if (c.expected == cryptoErrc::unsupportedKeyType) {
            EXPECT_EQ(opened.error().category(), cryptoCategory());
        } else {
            EXPECT_EQ(opened.error(), c.expected);
        }
    }
    // Unknown fields around a good envelope do not hurt: other implementations may add some.
    auto extended = good.bytes();
    // 0x30 is field 6 as a varint, with the value 7.
    extended.insert(extended.end(), {0x30, 0x07});
    EXPECT_TRUE(envelope::open(extended, "d", {}));
}

}  // namespace
}  // namespace p2p
