/*
 * Tests the three-message Noise XX handshake and the cipher state under it. The two ends are plain
 * objects in one process, and the tests carry each message by hand from the writer to the reader,
 * with the initiator writing first and the turns alternating. Once both ends are complete, split
 * gives each a send and a receive cipher, and one side's send matches the other's receive. A
 * published vector pins the exact bytes, while fresh random keys serve the tests of sizes, altered
 * or cut messages and wrong order.
 */
#include "p2p/security/noise/handshake.hpp"

#include "p2p/security/noise/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::noise {
namespace {

using bytes = std::vector<uint8_t>;

// Takes two digits per byte and ignores an odd last digit, so "4a6f" gives 0x4a, 0x6f and "abc"
// gives just 0xab. A pair that does not start with a hex digit makes std::stoi throw.
bytes fromHex(std::string_view hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Only private keys are listed in the vector, as the public half follows from the private one.
dhKeyPair keyFromHex(std::string_view hex) {
    auto key = dhKeyPair::fromPrivateKey(fromHex(hex));
    EXPECT_TRUE(key.has_value());
    return *key;
}

// The Noise_XX_25519_ChaChaPoly_SHA256 vector of the cacophony suite (published with the
// Noise test vectors): fixed keys, a prologue, three handshake messages and three transport
// messages.
struct knownAnswer {
    // For the handshake entries, ciphertext is the whole message including the keys it carries.
    // For the transport entries it is the encrypted payload plus the tag, so 11 payload bytes
    // become 27.
    const char* payload;
    const char* ciphertext;
};
constexpr const char* prologueHex = "4a6f686e2047616c74";
constexpr const char* initiatorStaticHex = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
constexpr const char* initiatorEphemeralHex =
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr const char* responderStaticHex = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr const char* responderEphemeralHex =
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr const char* handshakeHashHex = "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e";
// The order matters: entries 0 to 2 are the handshake messages and 3 to 5 the transport messages,
// and the vector test picks the sender from the index.
constexpr knownAnswer messages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b"
     "68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83"
     "f23dbd8d162c9326ad"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fe"
     "a0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179",
     "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

struct pair {
    handshakeState initiator;
    handshakeState responder;
};

// Passing in the ephemeral keys makes the output repeatable. Both ends need the same prologue
// because it goes into the handshake hash, and a difference would make decryption fail.
pair fixedPair() {
    auto prologue = fromHex(prologueHex);
    return {handshakeState(role::initiator, keyFromHex(initiatorStaticHex), prologue,
                           keyFromHex(initiatorEphemeralHex)),
            handshakeState(role::responder, keyFromHex(responderStaticHex), prologue,
                           keyFromHex(responderEphemeralHex))};
}

// Every call makes new static keys, so tests using this can check sizes, errors and agreement
// between the ends but not exact bytes.
pair freshPair() {
    auto a = dhKeyPair::generate();
    auto b = dhKeyPair::generate();
    EXPECT_TRUE(a && b);
    return {handshakeState(role::initiator, *a), handshakeState(role::responder, *b)};
}

// Runs the three messages with the given payloads; returns each message as sent.
std::vector<bytes> runHandshake(pair& p, const std::vector<bytes>& payloads) {
    std::vector<bytes> wire;
    for (size_t i = 0; i < 3; ++i) {
        // Messages 0 and 2 come from the initiator and message 1 from the responder.
        auto& writer = i % 2 == 0 ? p.initiator : p.responder;
        auto& reader = i % 2 == 0 ? p.responder : p.initiator;
        EXPECT_TRUE(writer.writeTurn());
        // Only one end holds the turn at a time, and reading the message passes it on for the next
        // round.
        EXPECT_FALSE(reader.writeTurn());
        bytes message;
        auto ec = writer.writeMessage(payloads[i], message);
        EXPECT_FALSE(ec) << ec.message();
        auto got = reader.readMessage(message);
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
        // The payload may only be looked at after a successful read, as dereferencing a failed
        // result is not allowed.
        if (got) {
            EXPECT_EQ(*got, payloads[i]);
        }
        wire.push_back(std::move(message));
    }
    return wire;
}

TEST(NoiseHandshake, MatchesTheCacophonyVector) {
    auto p = fixedPair();
    std::vector<bytes> payloads;
    for (const auto& m : messages) payloads.push_back(fromHex(m.payload));
    auto wire = runHandshake(p, payloads);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wire[i], fromHex(messages[i].ciphertext));
    }
    // Split is refused before the handshake is complete, so this has to hold before going on.
    ASSERT_TRUE(p.initiator.complete() && p.responder.complete());
    EXPECT_EQ(bytes(p.initiator.handshakeHash().begin(), p.initiator.handshakeHash().end()),
              fromHex(handshakeHashHex));
    // The previous check ties the initiator's hash to the vector, and this one carries the result
    // over to the responder.
    EXPECT_EQ(p.initiator.handshakeHash(), p.responder.handshakeHash());
    // Neither end was given the other's static key. Each learned it from the messages, so these
    // checks show the keys arrived unchanged.
    EXPECT_EQ(p.initiator.remoteStatic(), p.responder.localStatic());
    EXPECT_EQ(p.responder.remoteStatic(), p.initiator.localStatic());

    auto i = p.initiator.split();
    auto r = p.responder.split();
    ASSERT_TRUE(i && r);
    // Senders keep alternating after the handshake: responder, initiator, responder.
    for (size_t n = 3; n < 6; ++n) {
        SCOPED_TRACE(n);
        // An odd n picks the responder's send cipher and the initiator's receive cipher. Messages
        // 3 and 5 share the same pair, so matching both also shows that the nonce moves on after
        // message 3.
        auto& sender = n % 2 == 0 ? i->send : r->send;
        auto& receiver = n % 2 == 0 ? r->receive : i->receive;
        auto plaintext = fromHex(messages[n].payload);
        bytes sealed(plaintext.size() + tagLength);
        ASSERT_FALSE(sender.encrypt({}, plaintext, sealed.data()));
        EXPECT_EQ(sealed, fromHex(messages[n].ciphertext));
        bytes opened(plaintext.size());
        ASSERT_FALSE(receiver.decrypt({}, sealed, opened.data()));
        EXPECT_EQ(opened, plaintext);
    }
}

TEST(NoiseHandshake, MessageSizesFollowThePattern) {
    auto p = freshPair();
    // Without payload, the first message is a 32-byte key. The second is a key, an encrypted key
    // with its tag and a payload tag, 32 + 48 + 16 = 96 bytes. The third lacks the plain key, 48 +
    // 16 = 64. Different payload sizes then show that a payload adds just its own length.
    auto wire = runHandshake(p, {{}, bytes(10, 1), bytes(20, 2)});
    EXPECT_EQ(wire[0].size(), handshakeState::firstMessageOverhead);
    EXPECT_EQ(wire[1].size(), handshakeState::secondMessageOverhead + 10);
    EXPECT_EQ(wire[2].size(), handshakeState::thirdMessageOverhead + 20);
    EXPECT_TRUE(p.initiator.complete());
    EXPECT_TRUE(p.responder.complete());
}

TEST(NoiseHandshake, FreshKeysGiveMatchingTransportCiphers) {
    auto p = freshPair();
    runHandshake(p, {{}, {}, {}});
    auto i = p.initiator.split();
    auto r = p.responder.split();
    ASSERT_TRUE(i && r);
    bytes message = {'h', 'i'};
    for (auto* direction : {&*i, &*r}) {
        // Comparing addresses finds which end is sending, so the receive cipher is taken from the
        // opposite end.
        auto& receiver = direction == &*i ? r->receive : i->receive;
        bytes sealed(message.size() + tagLength);
        ASSERT_FALSE(direction->send.encrypt({}, message, sealed.data()));
        bytes opened(message.size());
        ASSERT_FALSE(receiver.decrypt({}, sealed, opened.data()));
        EXPECT_EQ(opened, message);
    }
}

TEST(NoiseHandshake, EveryTamperedByteFailsTheReader) {
    // Message 1 is authenticated from its static key on, message 2 throughout. A flipped
    // byte in the responder's ephemeral key changes the DH result, so it fails too.
    for (size_t step : {size_t{1}, size_t{2}}) {
        std::vector<bytes> payloads = {{}, bytes(5, 7), bytes(5, 9)};
        size_t length = 0;
        {
            // This honest run only measures the message. Its length depends on payload sizes and
            // not on keys, so it holds for the fresh pairs below: 101 bytes for step 1 and 69 for
            // step 2.
            auto p = freshPair();
            auto wire = runHandshake(p, payloads);
            length = wire[step].size();
        }
        for (size_t at = 0; at < length; ++at) {
            SCOPED_TRACE(::testing::Message() << "message " << step << " byte " << at);
            // A failed state stays failed, so every byte position needs a handshake of its own.
            auto p = freshPair();
            bytes m;
            ASSERT_FALSE(p.initiator.writeMessage(payloads[0], m));
            ASSERT_TRUE(p.responder.readMessage(m));
            m.clear();
            ASSERT_FALSE(p.responder.writeMessage(payloads[1], m));
            if (step == 1) {
                // The lowest bit counts in every byte of an X25519 public key, whereas the top bit
                // of the last byte is ignored, so this flip changes the DH result wherever it hits
                // the key.
                m[at] ^= 0x01;
                auto got = p.initiator.readMessage(m);
                ASSERT_FALSE(got.has_value());
                EXPECT_TRUE(p.initiator.failed());
                continue;
            }
            ASSERT_TRUE(p.initiator.readMessage(m));
            m.clear();
            ASSERT_FALSE(p.initiator.writeMessage(payloads[2], m));
            // Message 2 holds only encrypted data: bytes 0 to 47 are the static key with its tag,
            // and the rest is the payload with its tag. A flip at any position must give the same
            // error.
            m[at] ^= 0x80;
            auto got = p.responder.readMessage(m);
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), make_error_code(errc::decryptFailed));
        }
    }
}

TEST(NoiseHandshake, ShortMessagesAreMalformed) {
    struct {
        const char* name;
        // Index of the message to cut, which also decides who writes it. Length is the size it is
        // cut to.
        size_t step;
        size_t length;
    } cases[] = {
        {"empty first message", 0, 0},
        {"first message one byte short", 0, dhLength - 1},
        {"second message without static key", 1, dhLength + 10},
        {"second message one byte short", 1, handshakeState::secondMessageOverhead - 1},
        {"third message one byte short", 2, handshakeState::thirdMessageOverhead - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = freshPair();
        std::vector<bytes> wire(3);
        // Play the messages before the one under test honestly.
        for (size_t i = 0; i < c.step; ++i) {
            auto& writer = i % 2 == 0 ? p.initiator : p.responder;
            auto& reader = i % 2 == 0 ? p.responder : p.initiator;
            ASSERT_FALSE(writer.writeMessage({}, wire[i]));
            ASSERT_TRUE(reader.readMessage(wire[i]));
        }
        auto& writer = c.step % 2 == 0 ? p.initiator : p.responder;
        auto& reader = c.step % 2 == 0 ? p.responder : p.initiator;
        ASSERT_FALSE(writer.writeMessage({}, wire[c.step]));
        // Each length is below the honest size of 32, 96 or 64 bytes, so the resize only cuts. For
        // example, dhLength + 10 leaves 42 of 96 bytes.
        wire[c.step].resize(c.length);
        auto got = reader.readMessage(wire[c.step]);
        ASSERT_FALSE(got.has_value());
        // A cut message is reported differently from an altered one, which gives decryptFailed.
        EXPECT_EQ(got.error(), make_error_code(errc::malformedMessage));
        EXPECT_TRUE(reader.failed());
    }
}

TEST(NoiseHandshake, StepsOutOfOrderAreRefused) {
    auto p = freshPair();
    bytes m;
    EXPECT_EQ(p.responder.writeMessage({}, m), make_error_code(errc::unexpectedMessage));
    EXPECT_TRUE(p.responder.failed());
    // A failed state stays failed.
    EXPECT_FALSE(p.responder.readMessage(bytes(32, 9)).has_value());

    auto q = freshPair();
    // The initiator has to write first, so a read before that is out of turn.
    EXPECT_FALSE(q.initiator.readMessage(bytes(32, 9)).has_value());
    auto r = freshPair();
    EXPECT_FALSE(r.initiator.split().has_value());
}

TEST(NoiseHandshake, SmallOrderEphemeralKeyIsRefused) {
    // The all-zero point has order 1: X25519 with it gives an all-zero secret.
    auto p = freshPair();
    bytes first(dhLength, 0);
    // The first message only delivers the key and no secret is computed yet, so it is accepted.
    // The responder's first DH happens while writing the reply, and the error shows up there.
    ASSERT_TRUE(p.responder.readMessage(first));
    bytes second;
    EXPECT_EQ(p.responder.writeMessage({}, second), make_error_code(errc::invalidKey));
}

TEST(NoiseHandshake, OversizedPayloadIsRefused) {
    auto p = freshPair();
    bytes m;
    // One byte too many: 65535 - 32 + 1 = 65504. Dropping a byte further down gives 65503, which
    // fills the message to exactly the maximum.
    bytes payload(maxMessageSize - handshakeState::firstMessageOverhead + 1, 0);
    EXPECT_EQ(p.initiator.writeMessage(payload, m), make_error_code(errc::messageTooLarge));
    // The refused write leaves the output empty, so nothing half-built could be sent.
    EXPECT_TRUE(m.empty());

    auto q = freshPair();
    payload.pop_back();
    EXPECT_FALSE(q.initiator.writeMessage(payload, m));
    EXPECT_EQ(m.size(), maxMessageSize);
}

TEST(NoiseCipherState, RefusesTheReservedNonce) {
    cipherKey key{};
    key[0] = 1;
    cipherState sender(key), receiver(key);
    // The last usable nonce, because UINT64_MAX is reserved. Both ends are set so that one
    // successful message uses it up on each side.
    sender.setNonce(UINT64_MAX - 1);
    receiver.setNonce(UINT64_MAX - 1);
    bytes sealed(tagLength);
    ASSERT_FALSE(sender.encrypt({}, {}, sealed.data()));
    bytes opened;
    ASSERT_FALSE(receiver.decrypt({}, sealed, opened.data()));
    EXPECT_EQ(sender.encrypt({}, {}, sealed.data()), make_error_code(errc::nonceExhausted));
    // The old message would not open under a later nonce anyway, so getting nonceExhausted shows
    // that the nonce is checked before the tag.
    EXPECT_EQ(receiver.decrypt({}, sealed, opened.data()), make_error_code(errc::nonceExhausted));
}

TEST(NoiseCipherState, InPlaceMatchesOutOfPlace) {
    cipherKey key{};
    key[5] = 42;
    // Three ciphers with the same key, each starting at nonce 0. That is why the first two must
    // produce equal bytes and the third can open them.
    cipherState a(key), b(key), opener(key);
    bytes plaintext(1000);
    for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<uint8_t>(i * 7);
    bytes separate(plaintext.size() + tagLength);
    ASSERT_FALSE(a.encrypt({}, plaintext, separate.data()));
    bytes inPlace = plaintext;
    // Makes room for the tag before the span is taken, since growing the vector can move its
    // storage and leave a span dangling.
    inPlace.resize(plaintext.size() + tagLength);
    ASSERT_FALSE(b.encrypt({}, std::span(inPlace).first(plaintext.size()), inPlace.data()));
    EXPECT_EQ(inPlace, separate);
    ASSERT_FALSE(opener.decrypt({}, inPlace, inPlace.data()));
    // Decryption leaves the plaintext at the front, so the last 16 bytes are leftovers to cut off.
    inPlace.resize(plaintext.size());
    EXPECT_EQ(inPlace, plaintext);
}

TEST(NoiseCipherState, FailedDecryptionKeepsTheNonce) {
    cipherKey key{};
    cipherState sender(key), receiver(key);
    bytes sealed(3 + tagLength);
    bytes message = {1, 2, 3};
    ASSERT_FALSE(sender.encrypt({}, message, sealed.data()));
    bytes bad = sealed;
    bad.back() ^= 1;
    bytes opened(3);
    EXPECT_EQ(receiver.decrypt({}, bad, opened.data()), make_error_code(errc::decryptFailed));
    // If a failed attempt used up the nonce, one bad message would put the receiver out of step
    // and the genuine one below could no longer be opened.
    EXPECT_EQ(receiver.nonce(), 0u);
    EXPECT_FALSE(receiver.decrypt({}, sealed, opened.data()));
    EXPECT_EQ(opened, message);
    // Fifteen bytes cannot hold a tag. The cipher reports that as a failed decryption, unlike the
    // frame opener, which has an error of its own for short frames.
    EXPECT_EQ(receiver.decrypt({}, bytes(tagLength - 1), opened.data()),
              make_error_code(errc::decryptFailed));
}

}  // namespace
}  // namespace p2p::noise
