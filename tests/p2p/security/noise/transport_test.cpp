#include "p2p/security/noise/transport.hpp"

#include "p2p/security/noise/errors.hpp"
#include "p2p/security/noise/framing.hpp"
#include "p2p/security/noise/payload.hpp"
#include "p2p/security/noise/secure_conn.hpp"
#include "tests/support/async_pipe.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <random>

namespace p2p::noise {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using secureResult = std::tuple<error_code, std::shared_ptr<secureConnection>>;

struct peer {
    privateKey key;
    std::shared_ptr<noiseTransport> transport;
};

peer makePeer(uint8_t seed, transportOptions options = {}) {
    auto key = privateKey::fromEd25519Seed(bytes(privateKey::ed25519SeedLength, seed));
    EXPECT_TRUE(key.has_value());
    auto transport = noiseTransport::create(*key, std::move(options));
    EXPECT_TRUE(transport.has_value());
    return {*key, *transport};
}

bytes pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

bytes framed(const bytes& message) {
    bytes out(lengthPrefixSize);
    putLength(out.data(), message.size());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// An in-memory connection between two sides, run until every task is done. A guard closes
// both raw ends after 20 s so a hang fails the test instead of blocking it.
struct harness {
    asio::io_context io;
    std::shared_ptr<byteStream> rawA, rawB;

    explicit harness(size_t chunk = SIZE_MAX) { std::tie(rawA, rawB) = testing::makePipe(io, chunk); }

    void run(std::vector<std::function<awaitable<void>()>> tasks) {
        size_t remaining = tasks.size();
        asio::steady_timer guard(io, 20s);
        bool hung = false;
        guard.async_wait([&](error_code ec) {
            if (ec) return;
            hung = true;
            rawA->close();
            rawB->close();
        });
        for (auto& task : tasks) {
            asio::co_spawn(
                io,
                [&, task]() -> awaitable<void> {
                    co_await task();
                    if (--remaining == 0) guard.cancel();
                },
                asio::detached);
        }
        io.run();
        EXPECT_FALSE(hung);
    }
};

TEST(NoiseTransport, HandshakeAuthenticatesBothSidesAndCarriesData) {
    auto a = makePeer(1), b = makePeer(2);
    EXPECT_EQ(a.transport->protocolId(), "/noise");
    for (size_t chunk : {size_t{1}, size_t{13}, SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        harness h(chunk);
        secureResult outbound, inbound;
        // Crosses a frame boundary, to show both sides hold the same keys past the first
        // frame; bulk transfers over Noise are in tests/p2p/transport/stream_conformance_test.cpp.
        auto big = pattern(70000, 3);
        bytes gotBig, echoed;
        h.run({[&]() -> awaitable<void> {
                   outbound = co_await a.transport->asyncSecureOutbound(h.rawA, b.key.peerId());
                   auto& [ec, conn] = outbound;
                   if (ec) co_return;
                   EXPECT_FALSE(co_await conn->asyncWrite(asio::buffer(big)));
                   echoed.resize(5);
                   EXPECT_FALSE(co_await asyncReadExact(*conn, asio::buffer(echoed)));
               },
               [&]() -> awaitable<void> {
                   inbound = co_await b.transport->asyncSecureInbound(h.rawB);
                   auto& [ec, conn] = inbound;
                   if (ec) co_return;
                   gotBig.resize(big.size());
                   EXPECT_FALSE(co_await asyncReadExact(*conn, asio::buffer(gotBig)));
                   EXPECT_FALSE(co_await conn->asyncWrite(asio::buffer("hello", 5)));
               }});
        auto& [outEc, outConn] = outbound;
        auto& [inEc, inConn] = inbound;
        ASSERT_FALSE(outEc) << outEc.message();
        ASSERT_FALSE(inEc) << inEc.message();
        EXPECT_EQ(outConn->localPeer(), a.key.peerId());
        EXPECT_EQ(outConn->remotePeer(), b.key.peerId());
        EXPECT_EQ(inConn->localPeer(), b.key.peerId());
        EXPECT_EQ(inConn->remotePeer(), a.key.peerId());
        ASSERT_TRUE(outConn->remotePublicKey() && inConn->remotePublicKey());
        EXPECT_EQ(*outConn->remotePublicKey(), b.key.publicKey());
        EXPECT_EQ(*inConn->remotePublicKey(), a.key.publicKey());
        EXPECT_TRUE(gotBig == big);
        EXPECT_EQ(std::string(echoed.begin(), echoed.end()), "hello");
    }
}

TEST(NoiseTransport, OutboundWithoutExpectationAcceptsAnyPeerAndSeesItsMuxers) {
    auto a = makePeer(1);
    auto b = makePeer(2, {.handshakeTimeout = defaultHandshakeTimeout, .streamMuxers = {"/yamux/1.0.0"}});
    harness h;
    secureResult outbound, inbound;
    h.run({[&]() -> awaitable<void> {
               outbound = co_await a.transport->asyncSecureOutbound(h.rawA, std::nullopt);
           },
           [&]() -> awaitable<void> { inbound = co_await b.transport->asyncSecureInbound(h.rawB); }});
    auto& [ec, conn] = outbound;
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(std::get<0>(inbound));
    EXPECT_EQ(conn->remotePeer(), b.key.peerId());
    auto* noiseConn = dynamic_cast<secureConn*>(conn.get());
    ASSERT_NE(noiseConn, nullptr);
    EXPECT_EQ(noiseConn->remoteStreamMuxers(), (std::vector<std::string>{"/yamux/1.0.0"}));
    auto* inConn = dynamic_cast<secureConn*>(std::get<1>(inbound).get());
    ASSERT_NE(inConn, nullptr);
    EXPECT_TRUE(inConn->remoteStreamMuxers().empty());
}

TEST(NoiseTransport, WrongExpectedPeerFailsBeforeRevealingUs) {
    auto a = makePeer(1), b = makePeer(2), c = makePeer(3);
    harness h;
    secureResult outbound, inbound;
    h.run({[&]() -> awaitable<void> {
               outbound = co_await a.transport->asyncSecureOutbound(h.rawA, c.key.peerId());
           },
           [&]() -> awaitable<void> { inbound = co_await b.transport->asyncSecureInbound(h.rawB); }});
    EXPECT_EQ(std::get<0>(outbound), make_error_code(errc::peerIdMismatch));
    EXPECT_EQ(std::get<1>(outbound), nullptr);
    // The dialler closed without sending message 2, so the listener never learnt who it was.
    EXPECT_TRUE(std::get<0>(inbound));
    EXPECT_EQ(std::get<1>(inbound), nullptr);
}

// --- A scripted remote: plays the other side with the no-I/O pieces and misbehaves. -------

awaitable<bytes> readFramed(byteStream& raw) {
    std::array<uint8_t, lengthPrefixSize> prefix;
    if (co_await asyncReadExact(raw, asio::buffer(prefix))) co_return bytes{};
    bytes message(getLength(prefix.data()));
    if (co_await asyncReadExact(raw, asio::buffer(message))) co_return bytes{};
    co_return message;
}

// Sends the bytes, ends its side and waits until ours gives up.
awaitable<void> sendAndLinger(std::shared_ptr<byteStream> raw, bytes wire) {
    if (!wire.empty()) {
        EXPECT_FALSE(co_await raw->asyncWrite(asio::buffer(wire)));
    }
    co_await raw->asyncCloseWrite();
    bytes scratch(1024);
    while (true) {
        auto [ec, n] = co_await raw->asyncReadSome(asio::buffer(scratch));
        if (ec) break;
    }
}

// What the scripted remote sends for its handshake message, given its state after the
// previous honest steps; returns the framed bytes to put on the wire.
using misbehaviour = std::function<bytes(handshakeState&)>;

// An honest message carrying `payload`, framed.
bytes honest(handshakeState& state, const bytes& payload) {
    bytes message;
    EXPECT_FALSE(state.writeMessage(payload, message));
    return framed(message);
}

privateKey remoteKey() {
    return makePeer(9).key;
}

bytes signedPayloadFor(const dhPublicKey& staticKey) {
    auto payload = makePayload(remoteKey(), staticKey, {});
    EXPECT_TRUE(payload.has_value());
    return *payload;
}

// Plays a responder against our initiator: reads message 0, sends what `reply` makes.
awaitable<void> scriptedResponder(std::shared_ptr<byteStream> raw, dhKeyPair staticKey, misbehaviour reply) {
    handshakeState state(role::responder, staticKey);
    auto first = co_await readFramed(*raw);
    EXPECT_TRUE(state.readMessage(first).has_value());
    co_await sendAndLinger(raw, reply(state));
}

// Plays an initiator against our responder: sends message 0, reads message 1, sends what
// `reply` makes as message 2.
awaitable<void> scriptedInitiator(std::shared_ptr<byteStream> raw, dhKeyPair staticKey, misbehaviour reply) {
    handshakeState state(role::initiator, staticKey);
    EXPECT_FALSE(co_await raw->asyncWrite(asio::buffer(honest(state, {}))));
    auto second = co_await readFramed(*raw);
    EXPECT_TRUE(state.readMessage(second).has_value());
    co_await sendAndLinger(raw, reply(state));
}

TEST(NoiseTransport, HostileRespondersFailTheDialler) {
    auto staticKey = *dhKeyPair::generate();
    auto other = *dhKeyPair::generate();
    struct {
        const char* name;
        misbehaviour reply;
        error_code expected;
    } cases[] = {
        {"honest but signed for another static key",
         [&](handshakeState& s) { return honest(s, signedPayloadFor(other.publicKey())); },
         errc::invalidSignature},
        {"payload that is not protobuf", [&](handshakeState& s) { return honest(s, bytes(30, 0xff)); },
         errc::malformedPayload},
        {"payload without identity", [&](handshakeState& s) { return honest(s, {}); },
         errc::malformedPayload},
        {"garbage of a plausible size", [](handshakeState&) { return framed(pattern(200, 5)); },
         errc::decryptFailed},
        {"largest length of garbage", [](handshakeState&) { return framed(pattern(65535, 6)); },
         errc::decryptFailed},
        {"shorter than its keys", [](handshakeState&) { return framed(pattern(60, 7)); },
         errc::malformedMessage},
        {"small-order ephemeral key", [](handshakeState&) { return framed(bytes(200, 0)); },
         errc::invalidKey},
        {"truncated message",
         [&](handshakeState& s) {
             auto m = honest(s, signedPayloadFor(staticKey.publicKey()));
             m.resize(m.size() / 2);
             return m;
         },
         errc::truncatedFrame},
        {"length prefix cut short", [](handshakeState&) { return bytes{0x01}; }, asio::error::eof},
        {"nothing at all", [](handshakeState&) { return bytes{}; }, asio::error::eof},
    };
    auto a = makePeer(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness h;
        secureResult outbound;
        h.run({[&]() -> awaitable<void> {
                   outbound = co_await a.transport->asyncSecureOutbound(h.rawA, std::nullopt);
               },
               [&]() -> awaitable<void> { co_await scriptedResponder(h.rawB, staticKey, c.reply); }});
        EXPECT_EQ(std::get<0>(outbound), c.expected) << std::get<0>(outbound).message();
        EXPECT_EQ(std::get<1>(outbound), nullptr);
    }
}

TEST(NoiseTransport, HostileInitiatorsFailTheListener) {
    auto staticKey = *dhKeyPair::generate();
    auto other = *dhKeyPair::generate();
    struct {
        const char* name;
        std::function<awaitable<void>(std::shared_ptr<byteStream>)> remote;
        error_code expected;
    } cases[] = {
        {"multistream text instead of a handshake",
         [](std::shared_ptr<byteStream> raw) {
             std::string text = "\x13/multistream/1.0.0\n\x07/noise\n";
             return sendAndLinger(raw, bytes(text.begin(), text.end()));
         },
         errc::truncatedFrame},
        {"first message shorter than a key",
         [](std::shared_ptr<byteStream> raw) { return sendAndLinger(raw, framed(bytes(31, 1))); },
         errc::malformedMessage},
        {"empty first message",
         [](std::shared_ptr<byteStream> raw) { return sendAndLinger(raw, framed({})); },
         errc::malformedMessage},
        {"signature for another static key",
         [&](std::shared_ptr<byteStream> raw) {
             return scriptedInitiator(raw, staticKey, [&](handshakeState& s) {
                 return honest(s, signedPayloadFor(other.publicKey()));
             });
         },
         errc::invalidSignature},
        {"third message tampered",
         [&](std::shared_ptr<byteStream> raw) {
             return scriptedInitiator(raw, staticKey, [&](handshakeState& s) {
                 auto m = honest(s, signedPayloadFor(staticKey.publicKey()));
                 m[40] ^= 1;
                 return m;
             });
         },
         errc::decryptFailed},
        {"third message truncated",
         [&](std::shared_ptr<byteStream> raw) {
             return scriptedInitiator(raw, staticKey, [&](handshakeState& s) {
                 auto m = honest(s, signedPayloadFor(staticKey.publicKey()));
                 m.pop_back();
                 return m;
             });
         },
         errc::truncatedFrame},
    };
    auto b = makePeer(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness h;
        secureResult inbound;
        h.run({[&]() -> awaitable<void> { inbound = co_await b.transport->asyncSecureInbound(h.rawB); },
               [&]() -> awaitable<void> { co_await c.remote(h.rawA); }});
        EXPECT_EQ(std::get<0>(inbound), c.expected) << std::get<0>(inbound).message();
        EXPECT_EQ(std::get<1>(inbound), nullptr);
    }
}

TEST(NoiseTransport, HonestScriptedPeerIsAccepted) {
    // The scripted initiator is sound: with a correct message 2 the listener accepts it.
    auto staticKey = *dhKeyPair::generate();
    auto b = makePeer(2);
    harness h;
    secureResult inbound;
    h.run({[&]() -> awaitable<void> {
               inbound = co_await b.transport->asyncSecureInbound(h.rawB);
               // Lets the scripted peer, which waits for us to hang up, finish.
               if (auto& conn = std::get<1>(inbound)) conn->close();
           },
           [&]() -> awaitable<void> {
               co_await scriptedInitiator(h.rawA, staticKey, [&](handshakeState& s) {
                   return honest(s, signedPayloadFor(staticKey.publicKey()));
               });
           }});
    ASSERT_FALSE(std::get<0>(inbound)) << std::get<0>(inbound).message();
    EXPECT_EQ(std::get<1>(inbound)->remotePeer(), remoteKey().peerId());
}

TEST(NoiseTransport, SilentPeerTimesOut) {
    for (auto r : {role::initiator, role::responder}) {
        SCOPED_TRACE(r == role::initiator ? "dialler" : "listener");
        auto a = makePeer(1, {.handshakeTimeout = 50ms, .streamMuxers = {}});
        harness h;
        secureResult result;
        bytes seen;
        h.run({[&]() -> awaitable<void> {
                   if (r == role::initiator) {
                       result = co_await a.transport->asyncSecureOutbound(h.rawA, std::nullopt);
                   } else {
                       result = co_await a.transport->asyncSecureInbound(h.rawA);
                   }
               },
               [&]() -> awaitable<void> {
                   // Reads whatever arrives and never answers.
                   bytes scratch(1024);
                   while (true) {
                       auto [ec, n] = co_await h.rawB->asyncReadSome(asio::buffer(scratch));
                       if (ec) break;
                       seen.insert(seen.end(), scratch.begin(), scratch.begin() + static_cast<long>(n));
                   }
               }});
        EXPECT_EQ(std::get<0>(result), make_error_code(errc::handshakeTimeout));
        // The dialler had sent its ephemeral key; the listener sent nothing.
        EXPECT_EQ(seen.size(), r == role::initiator ? lengthPrefixSize + dhLength : 0u);
    }
}

}  // namespace
}  // namespace p2p::noise
