/*
 * Pins down the identify codec at byte level: encodeMessage and encodeFrame produce bytes,
 * decodeMessage and messageReader turn them back, and checkPublicKey holds the carried key against
 * a peer id. A messageReader takes the stream through any number of feed calls and gives its
 * verdict in finish. feed and checkPublicKey return an error_code, so EXPECT_FALSE or ASSERT_FALSE
 * on them means success. Malformed bodies are written by hand and framed with prefixed, because
 * the encoder is only given valid values.
 */
#include "p2p/protocol/identify/message.hpp"

#include "p2p/crypto/private_key.hpp"
#include "p2p/encoding/varint.hpp"

#include <gtest/gtest.h>

namespace p2p::identify {
namespace {

multiaddr addr(std::string_view text) {
    return multiaddr::fromString(text).value();
}

// Leaves signedPeerRecord at its default, so the round trip also shows that an absent field stays
// absent. The key is new on each call, so two samples never compare equal; keep the returned value
// and compare against that.
identifyInfo sample() {
    identifyInfo info;
    info.protocolVersion = std::string(defaultProtocolVersion);
    info.agentVersion = "moravine/1.0.0";
    info.publicKey = privateKey::generateEd25519().value().publicKey().bytes();
    info.listenAddrs = {addr("/ip4/10.0.0.2/tcp/4001"), addr("/ip4/10.0.0.2/udp/4001/quic-v1")};
    info.observedAddr = addr("/ip4/203.0.113.7/tcp/55000");
    info.protocols = {std::string(protocolId), std::string(pushProtocolId), "/ipfs/ping/1.0.0"};
    return info;
}

void expectSame(const identifyInfo& a, const identifyInfo& b) {
    EXPECT_EQ(a.protocolVersion, b.protocolVersion);
    EXPECT_EQ(a.agentVersion, b.agentVersion);
    EXPECT_EQ(a.publicKey, b.publicKey);
    EXPECT_EQ(a.listenAddrs, b.listenAddrs);
    EXPECT_EQ(a.observedAddr, b.observedAddr);
    EXPECT_EQ(a.protocols, b.protocols);
    EXPECT_EQ(a.signedPeerRecord, b.signedPeerRecord);
}

// Puts the varint length in front of the body without looking inside it: three bytes of junk
// become 0x03 and the same three bytes.
std::vector<uint8_t> prefixed(std::vector<uint8_t> body) {
    std::vector<uint8_t> out;
    appendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(IdentifyMessage, FieldNumbersMatchTheProtocol) {
    identifyInfo info;
    info.agentVersion = "a";
    info.protocolVersion = "p";
    info.protocols = {"x"};
    info.publicKey = std::vector<uint8_t>{9};
    info.signedPeerRecord = std::vector<uint8_t>{7};
    // Tags: publicKey 1 (0x0a), protocols 3 (0x1a), protocolVersion 5 (0x2a),
    // agentVersion 6 (0x32), signedPeerRecord 8 (0x42); fields in field-number order.
    std::vector<uint8_t> expected{0x0a, 1, 9, 0x1a, 1, 'x', 0x2a, 1, 'p', 0x32, 1, 'a', 0x42, 1, 7};
    EXPECT_EQ(encodeMessage(info), expected);
    identifyInfo addrs;
    addrs.listenAddrs = {addr("/ip4/1.2.3.4/tcp/80")};
    addrs.observedAddr = addr("/ip4/1.2.3.4/tcp/80");
    auto bytes = encodeMessage(addrs);
    // Guards the read of bytes[1] below.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0x12);             // listenAddrs = 2
    EXPECT_EQ(bytes[2 + bytes[1]], 0x22);  // observedAddr = 4
}

TEST(IdentifyMessage, FrameRoundTripsWholeAndSplitAtEveryOffset) {
    auto info = sample();
    auto frame = encodeFrame(info);
    // Both ends are included: at 0 and at frame.size() one of the two feeds gets an empty span,
    // which must be accepted without error.
    for (size_t split = 0; split <= frame.size(); ++split) {
        SCOPED_TRACE(split);
        messageReader reader;
        ASSERT_FALSE(reader.feed(std::span(frame).first(split)));
        ASSERT_FALSE(reader.feed(std::span(frame).subspan(split)));
        auto decoded = reader.finish();
        ASSERT_TRUE(decoded) << decoded.error().message();
        expectSame(*decoded, info);
    }
    messageReader bytewise;
    // The span points at the loop's own copy of the byte, which is gone after this pass, so the
    // reader has to take over what it needs before feed returns.
    for (uint8_t byte : frame) ASSERT_FALSE(bytewise.feed(std::span(&byte, 1)));
    ASSERT_TRUE(bytewise.finish());
}

TEST(IdentifyMessage, LaterMessagesExtendEarlierOnes) {
    identifyInfo first;
    first.agentVersion = "old";
    first.protocols = {"/a"};
    identifyInfo second;
    second.agentVersion = "new";
    second.protocols = {"/b"};
    second.signedPeerRecord = std::vector<uint8_t>{1, 2, 3};
    auto bytes = encodeFrame(first);
    auto more = encodeFrame(second);
    bytes.insert(bytes.end(), more.begin(), more.end());
    messageReader reader;
    ASSERT_FALSE(reader.feed(bytes));
    auto merged = reader.finish();
    ASSERT_TRUE(merged);
    // A single-valued field is replaced by the later message, a repeated one is appended to in
    // stream order, and a field missing from the first message is filled in by the second.
    EXPECT_EQ(merged->agentVersion, "new");
    EXPECT_EQ(merged->protocols, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(merged->signedPeerRecord, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(IdentifyMessage, AcceptsTheLargestMessageAndRejectsOneByteMore) {
    identifyInfo info;
    info.agentVersion = std::string(maxMessageSize - 3, 'x');  // tag + 2-byte length
    auto body = encodeMessage(info);
    // Checks the overhead of 3 assumed above. A two-byte varint covers lengths 128 to 16383; with
    // a limit outside that range the body would no longer sit exactly on the boundary.
    ASSERT_EQ(body.size(), maxMessageSize);
    messageReader ok;
    ASSERT_FALSE(ok.feed(prefixed(body)));
    EXPECT_TRUE(ok.finish());
    EXPECT_TRUE(decodeMessage(body));

    info.agentVersion->push_back('x');
    body = encodeMessage(info);
    messageReader tooLarge;
    // Rejected at the length prefix, before the body arrives.
    std::vector<uint8_t> prefix;
    appendVarint(prefix, body.size());
    EXPECT_EQ(tooLarge.feed(prefix), make_error_code(errc::messageTooLarge));
    // The error sticks: finish repeats what feed reported instead of calling the missing body a
    // truncated message.
    EXPECT_EQ(tooLarge.finish().error(), make_error_code(errc::messageTooLarge));
    EXPECT_EQ(decodeMessage(body).error(), make_error_code(errc::messageTooLarge));
}

TEST(IdentifyMessage, RejectsHostileStreams) {
    auto good = encodeFrame(sample());
    std::vector<uint8_t> many;
    // The <= makes maxMessages + 1 copies, one more than the reader may accept, each of them valid
    // on its own.
    for (size_t i = 0; i <= maxMessages; ++i) many.insert(many.end(), good.begin(), good.end());
    // How the raw cases fail: 0x80 announces another varint byte that never comes; ten 0xff bytes
    // still have the continuation bit set after the longest possible 64-bit varint; ff ff ff ff 0f
    // is a complete varint worth 4294967295; 0a 05 01 promises five bytes for field 1 and holds
    // one; 0x0f is field 1 with wire type 7, which protobuf does not define.
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        errc expected;
    } cases[] = {
        {"empty stream", {}, errc::emptyStream},
        {"truncated body", std::vector<uint8_t>(good.begin(), good.end() - 1), errc::truncatedMessage},
        {"truncated prefix", {0x80}, errc::truncatedMessage},
        {"overlong varint", std::vector<uint8_t>(10, 0xff), errc::malformedMessage},
        {"huge length", {0xff, 0xff, 0xff, 0xff, 0x0f}, errc::messageTooLarge},
        {"not protobuf", prefixed({0x0a, 0x05, 0x01}), errc::malformedMessage},
        {"bad wire type", prefixed({0x0f, 0x01}), errc::malformedMessage},
        {"too many messages", many, errc::tooManyMessages},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messageReader reader;
        // The result of feed is ignored on purpose: an empty or truncated stream shows only at the
        // end, and an earlier error must come back from finish anyway.
        reader.feed(c.bytes);
        auto result = reader.finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), make_error_code(c.expected));
    }
}

TEST(IdentifyMessage, DropsAddressesThatDoNotParse) {
    std::vector<uint8_t> body{0x12, 0x02, 0xff, 0xff};  // listenAddrs: junk
    auto good = addr("/ip4/1.2.3.4/tcp/80").bytes();
    body.push_back(0x12);
    body.push_back(static_cast<uint8_t>(good.size()));
    body.insert(body.end(), good.begin(), good.end());
    body.insert(body.end(), {0x22, 0x01, 0x00});  // observedAddr: junk
    // A bad address costs only itself, not the message: the valid listen address after the junk
    // one is kept, and observedAddr stays unset.
    auto info = decodeMessage(body);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->listenAddrs, std::vector<multiaddr>{addr("/ip4/1.2.3.4/tcp/80")});
    EXPECT_FALSE(info->observedAddr);
}

TEST(IdentifyMessage, PublicKeyMustBelongToTheConnectionsPeer) {
    auto key = privateKey::generateEd25519().value();
    auto other = privateKey::generateEd25519().value();
    identifyInfo info;
    EXPECT_FALSE(checkPublicKey(info, key.peerId())) << "a message without a key passes";
    info.publicKey = key.publicKey().bytes();
    EXPECT_FALSE(checkPublicKey(info, key.peerId()));
    EXPECT_EQ(checkPublicKey(info, other.peerId()), make_error_code(errc::publicKeyMismatch));
    // Well-formed protobuf, with field 1 set to 1 and field 2 a single byte, but too short to be a
    // key. The parse has to fail before ids are compared, hence malformedPublicKey and not
    // publicKeyMismatch.
    info.publicKey = std::vector<uint8_t>{0x08, 0x01, 0x12, 0x01, 0x00};
    EXPECT_EQ(checkPublicKey(info, key.peerId()), make_error_code(errc::malformedPublicKey));
}

}  // namespace
}  // namespace p2p::identify
