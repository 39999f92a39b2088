/*
 * Tests the relay client from the reserving and the dialling side. For reservations, a fake relay
 * answers RESERVE with whatever the current case builds, and the client must accept or refuse it
 * with the right error and remember only what it accepted. Two further tests check circuit
 * addresses: asyncDial turns down circuits that make no sense, and circuitTransport decides from
 * an address's form whether it can be dialled. Apart from the last test, the nodes are real ones
 * from the fixture and are driven through their hosts.
 */
#include "p2p/protocol/relay/circuit_transport.hpp"
#include "p2p/protocol/relay/voucher.hpp"
#include "tests/p2p/protocol/relay/relay_fixture.hpp"

#include <gtest/gtest.h>

namespace p2p::relay {
namespace {

using namespace p2p::relay::testing;

// Unix time in seconds, far enough ahead that an expiry check cannot fail while the test runs.
uint64_t inAnHour() {
    auto t = std::chrono::system_clock::now() + 1h;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// What a relay answers to RESERVE, built from the relay's key, the reserving peer and the
// expiry the answer carries.
using answerMaker = std::function<std::vector<uint8_t>(const privateKey& relayKey, const peerId& peer)>;

// The expiry here is that of the reservation; the voucher carries its own, set when it was sealed.
// Passing 0 gives the answer that the client must treat as having no expiry.
std::vector<uint8_t> okWith(std::optional<std::vector<uint8_t>> voucher, uint64_t expire = inAnHour()) {
    auto m = hopOf(hopType::status);
    m.status = status::ok;
    m.reservation = reservationInfo{expire, {}, std::move(voucher)};
    return encodeFrame(m);
}

TEST(RelayClient, ReservationAnswersAreChecked) {
    // Signer and named relay are separate arguments, so that a case can make one wrong and keep
    // the other right.
    auto voucherFor = [](const privateKey& signer, const peerId& relay, const peerId& peer) {
        return sealVoucher(signer, reservationVoucher{relay, peer, inAnHour()}).value();
    };
    // Serves as the wrong signer, the wrong relay and the wrong peer. In the case for another
    // relay it signs under its own id, so that voucher is consistent in itself and fails only
    // because the client asked a different relay.
    auto stranger = privateKey::generateEd25519().value();
    // An empty expected means the reservation is granted, and a missing voucher is acceptable. The
    // hand-written answers: 05 is the length, 08 02 sets field 1 to 2, and 28 96 01 sets field 5
    // to 22 + 128 = 150, a status the client has no name for. 02 ff ff is a full frame whose tag
    // varint never ends. 81 20 is a length of 1 + 32 * 128 = 4097 with no body behind it, so the
    // length alone must be refused.
    struct {
        const char* name;
        answerMaker answer;
        error_code expected;
    } cases[] = {
        {"a good voucher",
         [&](const privateKey& key, const peerId& peer) {
             return okWith(voucherFor(key, key.peerId(), peer));
         },
         {}},
        {"no voucher", [](const privateKey&, const peerId&) { return okWith(std::nullopt); }, {}},
        {"a voucher with one byte changed",
         [&](const privateKey& key, const peerId& peer) {
             auto v = voucherFor(key, key.peerId(), peer);
             v[v.size() - 5] ^= 0x01;
             return okWith(v);
         },
         errc::invalidVoucher},
        {"a voucher signed by another key",
         [&](const privateKey& key, const peerId& peer) {
             return okWith(voucherFor(stranger, key.peerId(), peer));
         },
         errc::invalidVoucher},
        {"a voucher for another relay",
         [&](const privateKey&, const peerId& peer) {
             return okWith(voucherFor(stranger, stranger.peerId(), peer));
         },
         errc::invalidVoucher},
        {"a voucher for another peer",
         [&](const privateKey& key, const peerId&) {
             return okWith(voucherFor(key, key.peerId(), stranger.peerId()));
         },
         errc::invalidVoucher},
        {"a voucher that is no envelope",
         [](const privateKey&, const peerId&) {
             return okWith(std::vector<uint8_t>{1, 2, 3});
         },
         errc::invalidVoucher},
        {"OK without a reservation",
         [](const privateKey&, const peerId&) {
             auto m = hopOf(hopType::status);
             m.status = status::ok;
             return encodeFrame(m);
         },
         errc::malformedMessage},
        {"a reservation without expiry",
         [](const privateKey&, const peerId&) { return okWith(std::nullopt, 0); }, errc::malformedMessage},
        {"a refusal",
         [](const privateKey&, const peerId&) {
             auto m = hopOf(hopType::status);
             m.status = status::reservationRefused;
             return encodeFrame(m);
         },
         errc::reservationRefused},
        {"a status we do not know",
         [](const privateKey&, const peerId&) {
             return std::vector<uint8_t>{0x05, 0x08, 0x02, 0x28, 0x96, 0x01};
         },
         errc::unknownStatus},
        {"a request instead of an answer",
         [](const privateKey&, const peerId&) { return encodeFrame(hopOf(hopType::reserve)); },
         errc::unexpectedMessage},
        {"garbage",
         [](const privateKey&, const peerId&) {
             return std::vector<uint8_t>{0x02, 0xff, 0xff};
         },
         errc::malformedMessage},
        {"a length over the limit",
         [](const privateKey&, const peerId&) {
             return std::vector<uint8_t>{0x81, 0x20};
         },
         errc::messageTooLarge},
        {"the end of the stream", [](const privateKey&, const peerId&) { return std::vector<uint8_t>{}; },
         asio::error::eof},
    };

    // A fake relay whose hop handler answers RESERVE as the case says.
    auto fake = makeNode({false, std::nullopt});
    // Written by the test between cases and read by the stream handler, which may run on another
    // thread; both sides take the mutex.
    answerMaker current;
    std::mutex mutex;
    fake.h->setStreamHandler(std::string(hopProtocolId),
                             [&, relayKey = fake.h->core()->key()](blockingStream s) {
                                 auto request = readHop(s);
                                 // Anything but a readable RESERVE resets the stream, so a client
                                 // that sends the wrong request cannot pass a case by accident.
                                 if (!request || request->type != hopType::reserve) return s.reset();
                                 // Copied out under the lock and called after it is released, so
                                 // sealing a voucher and writing to the stream do not hold up the
                                 // test thread.
                                 answerMaker answer;
                                 {
                                     std::lock_guard lock(mutex);
                                     answer = current;
                                 }
                                 auto bytes = answer(relayKey, s.remotePeer());
                                 // Empty bytes stand for no answer at all: the stream is closed
                                 // without a write, and the client sees eof.
                                 if (!bytes.empty()) (void)s.write(bytes);
                                 s.close();
                             });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so that a reservation granted earlier cannot show up in the
        // reservationWith check of a later one. The fake relay stays the same.
        auto b = makeNode();
        {
            // The answer has to be in place before reserveOn sends the request.
            std::lock_guard lock(mutex);
            current = c.answer;
        }
        auto granted = reserveOn(b, fake);
        if (c.expected) {
            ASSERT_FALSE(granted);
            EXPECT_EQ(granted.error(), c.expected) << granted.error().message();
        } else {
            ASSERT_TRUE(granted) << granted.error().message();
            EXPECT_EQ(granted->relay, fake.id());
        }
        // Only a granted reservation counts.
        EXPECT_EQ(onNetwork<bool>(
                      *b.h, [cl = b.client, r = fake.id()] { return cl->reservationWith(r).has_value(); }),
                  !c.expected);
    }
}

TEST(RelayClient, CircuitAddressesAreCheckedBeforeDialling) {
    auto relayNode = makeRelay();
    auto a = makeNode();
    // One address names the relay as the peer to be reached through itself, the other would have
    // the node relay through itself. Both addresses are well formed, so it is the ids that must be
    // compared.
    struct {
        const char* name;
        multiaddr address;
        peerId target;
    } cases[] = {
        {"the relay as its own target", relayNode.fullAddress(), relayNode.id()},
        {"ourselves as the relay", a.fullAddress(), relayNode.id()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        using outcome = std::tuple<error_code, connectionPtr>;
        // The fallback outcome{} carries no error, so the check below also fails if call hands
        // that back instead of the dial's own result.
        auto [ec, conn] =
            a.h->thread()->call<outcome>([cl = a.client, address = c.address,
                                          target = c.target] { return cl->asyncDial(address, target); },
                                         outcome{});
        EXPECT_EQ(ec, make_error_code(errc::invalidCircuitAddress));
    }
}

TEST(RelayClient, TheCircuitTransportDialsOneHopCircuitsOnly) {
    // Built without a client, so canDial and canListen have to decide from the address alone.
    circuitTransport t(nullptr);
    auto relay = privateKey::generateEd25519().value().peerId().toString();
    auto other = privateKey::generateEd25519().value().peerId().toString();
    // Dialable means exactly one /p2p-circuit, at the very end and directly after the relay's /p2p
    // id. The relay's own transport address may be missing, as in the third case, but its id may
    // not. A target after the circuit is refused too, as is a second circuit.
    struct {
        std::string address;
        bool dialable;
    } cases[] = {
        {"/ip4/1.2.3.4/tcp/4001/p2p/" + relay + "/p2p-circuit", true},
        {"/dns4/relay.example/udp/4001/quic-v1/p2p/" + relay + "/p2p-circuit", true},
        {"/p2p/" + relay + "/p2p-circuit", true},
        {"/ip4/1.2.3.4/tcp/4001", false},
        {"/ip4/1.2.3.4/tcp/4001/p2p/" + relay, false},
        {"/p2p-circuit", false},
        {"/ip4/1.2.3.4/tcp/4001/p2p-circuit", false},
        {"/ip4/1.2.3.4/tcp/4001/p2p/" + relay + "/p2p-circuit/p2p/" + other, false},
        {"/p2p/" + relay + "/p2p-circuit/p2p/" + other + "/p2p-circuit", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(t.canDial(multiaddr::fromString(c.address).value()), c.dialable);
        // Holds for each case, dialable or not: this transport does not listen on any of these
        // addresses.
        EXPECT_FALSE(t.canListen(multiaddr::fromString(c.address).value()));
    }
}

}  // namespace
}  // namespace p2p::relay
