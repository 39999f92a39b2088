/*
 * Checks vouchers in two layers: the bare payload through encodeVoucher and decodeVoucher, and the
 * signed envelope through sealVoucher and openVoucher. Fixed vectors pin both formats to another
 * implementation, while fresh keys cover the round trip and the refusals. A voucher must carry all
 * its fields and be signed by the relay it names.
 */
#include "p2p/protocol/relay/voucher.hpp"

#include "p2p/crypto/envelope.hpp"
#include "p2p/protocol/relay/errors.hpp"
#include "tests/p2p/protocol/relay/relay_vectors.hpp"

#include <gtest/gtest.h>

namespace p2p::relay {
namespace {

using testing::hexBytes;

TEST(RelayVoucher, OpensTheVoucherJsLibp2pSealed) {
    auto voucher = openVoucher(hexBytes(testing::voucherEnvelopeHex));
    ASSERT_TRUE(voucher) << voucher.error().message();
    EXPECT_EQ(voucher->relay.toString(), testing::relayPeer);
    EXPECT_EQ(voucher->peer.toString(), testing::reservingPeer);
    EXPECT_EQ(voucher->expiration, testing::expiration);
}

TEST(RelayVoucher, EncodesTheCanonicalPayloadJsLibp2pDoes) {
    reservationVoucher v{peerId::fromString(testing::relayPeer).value(),
                         peerId::fromString(testing::reservingPeer).value(), testing::expiration};
    // Comparing bytes, not just decoded fields, also pins field order and number encoding, which a
    // round trip alone would not.
    EXPECT_EQ(encodeVoucher(v), hexBytes(testing::voucherPayloadHex));
    EXPECT_EQ(decodeVoucher(encodeVoucher(v)).value(), v);
}

TEST(RelayVoucher, SealedVouchersOpen) {
    auto relayKey = privateKey::generateEd25519().value();
    // The expiration is a small arbitrary number, and opening is still expected to succeed:
    // openVoucher does not judge whether a voucher has expired.
    reservationVoucher v{relayKey.peerId(), privateKey::generateEd25519().value().peerId(), 1234};
    auto sealed = sealVoucher(relayKey, v);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(openVoucher(*sealed).value(), v);
}

TEST(RelayVoucher, AVoucherSignedByAnotherKeyThanItsRelayIsRefused) {
    auto relayKey = privateKey::generateEd25519().value();
    auto impostor = privateKey::generateEd25519().value();
    reservationVoucher v{relayKey.peerId(), privateKey::generateEd25519().value().peerId(), 1234};
    // Sealing with the wrong key succeeds and the signature itself is valid. The refusal comes on
    // opening, where the signer does not match the relay named inside.
    auto sealed = sealVoucher(impostor, v).value();
    EXPECT_EQ(openVoucher(sealed).error(), make_error_code(errc::invalidVoucher));
}

TEST(RelayVoucher, PayloadsWithoutEveryFieldAreRefused) {
    auto relay = privateKey::generateEd25519().value().peerId();
    auto peer = privateKey::generateEd25519().value().peerId();
    auto field = [](uint8_t tag, const std::vector<uint8_t>& value) {
        // Builds a protobuf length-delimited field. The single length byte works only for values
        // under 128 bytes, which Ed25519 peer ids are; {1, 2, 3} under tag 0x0a becomes 0a 03 01
        // 02 03.
        std::vector<uint8_t> out{tag, static_cast<uint8_t>(value.size())};
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Field 3 as a varint with the value 1: the tag is 3 << 3 | 0 = 0x18.
    std::vector<uint8_t> expiration{0x18, 0x01};
    struct {
        const char* name;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"no relay", join({field(0x12, peer.bytes()), expiration})},
        {"no peer", join({field(0x0a, relay.bytes()), expiration})},
        {"no expiration", join({field(0x0a, relay.bytes()), field(0x12, peer.bytes())})},
        {"bad relay id", join({field(0x0a, {1, 2, 3}), field(0x12, peer.bytes()), expiration})},
        {"garbage", {0xff, 0xff, 0xff}},
    };
    // The bad relay id is well-formed protobuf and fails only as a peer id, whereas the garbage is
    // a varint that never ends. Both must give the same error as a missing field.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeVoucher(c.payload).error(), make_error_code(errc::invalidVoucher));
    }
}

TEST(RelayVoucher, TamperedVouchersAreRefused) {
    auto bytes = hexBytes(testing::voucherEnvelopeHex);
    for (size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh copy each round keeps the damage to one bit of one byte. The first byte, for
        // example, goes from 0x0a to 0x0e.
        auto tampered = bytes;
        tampered[i] ^= 0x04;
        // Only failure is required, not a particular error, since the flipped bit may land in the
        // framing, the key, the payload or the signature.
        EXPECT_FALSE(openVoucher(tampered));
    }
}

}  // namespace
}  // namespace p2p::relay
