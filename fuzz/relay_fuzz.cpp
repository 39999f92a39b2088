// Feeds bytes to the circuit relay v2 decoders, the signed envelope opener and the public key
// decoder, as a relay or a peer would receive them. The first input byte picks the mode; a
// message that decodes must encode to bytes that decode to the same message.
//
// Modes 3 and 4 open the bytes as they are, so the fuzzer exercises the signature check
// itself. Modes 5 and 6 take the fields from the input and sign them with a fixed test key,
// so inputs get past the signature to the checks behind it (the voucher payload decoder, the
// signer-is-relay rule, the payload type and domain checks). Mode 8 runs the relay's
// reservation and circuit bookkeeping through a sequence of requests from the input, with
// small limits, checking that no limit is ever passed.

#include "fuzz/fuzz_checks.hpp"
#include "fuzz/test_keys.hpp"

#include "p2p/crypto/envelope.hpp"
#include "p2p/crypto/private_key.hpp"
#include "p2p/crypto/public_key.hpp"
#include "p2p/protocol/relay/messages.hpp"
#include "p2p/protocol/relay/resources.hpp"
#include "p2p/protocol/relay/voucher.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace p2p;
using namespace p2p::relay;
using p2p::fuzzing::check;

const privateKey& testKey() {
    return p2p::fuzzing::testIdentity(0);
}

// Splits off a piece whose length is the next input byte (or the rest, when shorter).
std::span<const uint8_t> takePiece(std::span<const uint8_t>& input) {
    if (input.empty()) return {};
    size_t length = std::min<size_t>(input[0], input.size() - 1);
    auto piece = input.subspan(1, length);
    input = input.subspan(1 + length);
    return piece;
}

// Any payload, signed by the test key as a relay voucher: the voucher checks behind the
// signature see it. A voucher opens only when it names the signer as its relay.
void fuzzSignedVoucher(std::span<const uint8_t> payload) {
    auto sealed = envelope::seal(testKey(), voucherDomain, voucherPayloadType, payload);
    check(sealed.has_value());
    auto bytes = sealed->bytes();
    if (auto v = openVoucher(bytes)) {
        check(v->relay == testKey().publicKey().toPeerId());
        check(decodeVoucher(payload).has_value());
    }
}

// Domain, payload type and payload from the input, signed by the test key: an envelope opens
// for exactly the domain and type it was sealed for.
void fuzzSignedEnvelope(std::span<const uint8_t> input) {
    auto domainBytes = takePiece(input);
    auto type = takePiece(input);
    std::string_view domain(reinterpret_cast<const char*>(domainBytes.data()), domainBytes.size());
    auto sealed = envelope::seal(testKey(), domain, type, input);
    if (!sealed) return;  // an envelope over the size limit
    auto bytes = sealed->bytes();
    auto opened = envelope::open(bytes, domain, type);
    check(opened.has_value() && opened->payload() == std::vector<uint8_t>(input.begin(), input.end()));
    std::vector<uint8_t> otherType(type.begin(), type.end());
    otherType.push_back(0);
    check(!envelope::open(bytes, domain, otherType));
    check(!envelope::open(bytes, std::string(domain) + "x", type));
}

// A key of any type from raw Data bytes, then a signature check with it.
void fuzzPublicKey(std::span<const uint8_t> input) {
    if (input.empty()) return;
    auto type = static_cast<keyType>(input[0] % 4);
    input = input.subspan(1);
    auto data = takePiece(input);
    if (input.size() > 1 && input[0] == 0xff) data = input;  // room for RSA keys
    auto key = publicKey::fromData(type, data);
    if (!key) return;
    (void)key->verify(std::span<const uint8_t>(data).first(std::min<size_t>(data.size(), 8)), input);
    auto again = publicKey::fromBytes(key->bytes());
    check(again.has_value() && again->bytes() == key->bytes());
}

// Requests of three bytes each: the operation, the peer, the address it comes from.
void fuzzResources(std::span<const uint8_t> input) {
    resourceLimits limits;
    limits.reservationTtl = std::chrono::seconds(100);
    limits.maxReservations = 6;
    limits.maxReservationsPerIp = 2;
    limits.maxReservationsPerSubnet = 4;
    limits.maxCircuitsPerPeer = 3;
    resources book(limits, [](const boost::asio::ip::address& a) -> std::optional<uint32_t> {
        if (a.is_v4() && (a.to_v4().to_bytes()[2] & 1)) return 64500;
        return std::nullopt;
    });
    auto now = resources::clock::time_point(std::chrono::hours(1));
    std::vector<std::pair<peerId, peerId>> circuits;
    while (input.size() >= 3) {
        uint8_t op = input[0], who = input[1], from = input[2];
        input = input.subspan(3);
        auto peer = fuzzing::somePeer(who % 16);
        boost::asio::ip::address ip;
        if (from & 0x80) {
            boost::asio::ip::address_v6::bytes_type b{0x20, 0x01, 0x0d, 0xb8};
            b[6] = from & 3;
            b[7] = (from >> 2) & 3;
            b[15] = from >> 4;
            ip = boost::asio::ip::address_v6(b);
        } else {
            ip = boost::asio::ip::address_v4(
                {10, 0, static_cast<uint8_t>(from >> 4), static_cast<uint8_t>(from & 15)});
        }
        switch (op % 6) {
            case 0:
                if (book.reserve(peer, (op & 0x40) ? std::nullopt : std::optional(ip), now))
                    check(book.hasReservation(peer, now));
                break;
            case 1:
                book.removeReservation(peer);
                check(!book.hasReservation(peer, now));
                break;
            case 2:
                now += std::chrono::seconds(op >> 3);
                for (const auto& gone : book.expire(now)) check(!book.hasReservation(gone, now));
                break;
            case 3: {
                // The service refuses a circuit to oneself before it counts anything.
                auto target = fuzzing::somePeer(from % 16);
                if (target == peer) break;
                if (book.acquireCircuit(peer, target)) circuits.emplace_back(peer, target);
                break;
            }
            case 4:
                if (!circuits.empty()) {
                    auto [a, b] = circuits[who % circuits.size()];
                    circuits.erase(circuits.begin() + who % circuits.size());
                    book.releaseCircuit(a, b);
                }
                break;
            case 5:
                (void)book.hasReservation(peer, now);
                break;
        }
        check(book.reservationCount() <= limits.maxReservations);
        check(book.reservationsFromHost(ip) <= limits.maxReservationsPerIp);
        check(book.reservationsFromSubnet(ip) <= limits.maxReservationsPerSubnet);
        check(book.circuitsOf(peer) <= limits.maxCircuitsPerPeer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> input(data + 1, size - 1);
    switch (data[0] % 9) {
        case 0:
            if (auto m = decodeHopMessage(input)) {
                auto again = decodeHopMessage(encodeMessage(*m));
                check(again && *again == *m);
            }
            break;
        case 1:
            if (auto m = decodeStopMessage(input)) {
                auto again = decodeStopMessage(encodeMessage(*m));
                check(again && *again == *m);
            }
            break;
        case 2:
            if (auto v = decodeVoucher(input)) check(decodeVoucher(encodeVoucher(*v)).value() == *v);
            break;
        case 3:
            (void)openVoucher(input);
            break;
        case 4:
            if (auto e = envelope::open(input, "fuzz", {}))
                check(envelope::open(e->bytes(), "fuzz", {}).has_value());
            break;
        case 5:
            fuzzSignedVoucher(input);
            break;
        case 6:
            fuzzSignedEnvelope(input);
            break;
        case 7:
            fuzzPublicKey(input);
            break;
        case 8:
            fuzzResources(input);
            break;
    }
    return 0;
}
