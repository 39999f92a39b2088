// Hole punching (DCUtR) messages on arbitrary input, and the address filtering a punch
// applies to what the peer offered: the body decoder, the frame reader as the service runs
// it on a relayed stream (two frames, CONNECT then SYNC), and the targets and offers built
// from the decoded addresses.
// First input byte: bits 0-2 how many bytes one read returns, bit 3 the whole rest is one
// message body (else a stream of length-prefixed frames).

#include "fuzz/feed_stream.hpp"
#include "fuzz/fuzz_checks.hpp"
#include "p2p/encoding/varint.hpp"
#include "p2p/protocol/holepunch/addresses.hpp"
#include "p2p/protocol/holepunch/message.hpp"
#include "p2p/transport/quic/address.hpp"
#include "p2p/transport/tcp/tcp_address.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

namespace {

using namespace p2p;
using holepunch::holePunchMessage;

using p2p::fuzzing::allDistinct;
using p2p::fuzzing::check;
using p2p::fuzzing::somePeer;

// What the punching side of either role does with a message it accepted.
void accept(const holePunchMessage& message) {
    // Encoding always fits the size the other side accepts, whatever the address list.
    auto body = holepunch::encodeMessage(message);
    check(body.size() <= holepunch::maxMessageSize);
    auto again = holepunch::decodeMessage(body);
    check(again.has_value() && again->type == message.type);
    check(again->obsAddrs.size() <= message.obsAddrs.size());
    if (again->obsAddrs.size() == message.obsAddrs.size()) check(*again == message);

    // The peer's offer as the service filters it into the addresses it dials: the TCP and
    // QUIC addresses the punchers take.
    auto dialable = [](const multiaddr& a) {
        return tcp::toEndpoint(a).has_value() || quic::isQuicAddress(a);
    };
    for (uint8_t n : {1, 2}) {
        const peerId peer = somePeer(n);
        auto targets = holepunch::punchTargets(message.obsAddrs, peer, dialable);
        check(targets.size() <= message.obsAddrs.size());
        check(allDistinct(targets));
        for (const auto& t : targets) {
            check(!t.empty() && !t.isRelayed() && dialable(t) && !t.splitPeerId().peer);
            // Each target is an offered address as it was, or one naming this peer without
            // the name: never one offered for another peer.
            check(std::any_of(message.obsAddrs.begin(), message.obsAddrs.end(), [&](const multiaddr& a) {
                auto split = a.splitPeerId();
                return split.peer ? *split.peer == peer && split.transport == t : a == t;
            }));
        }
    }

    // The same addresses taken as our own, as the side that offers them filters them.
    auto offer = holepunch::offeredAddresses(message.obsAddrs, message.obsAddrs, {}, holepunch::isPunchable);
    check(offer.size() <= holepunch::maxOfferedAddresses);
    check(allDistinct(offer));
    for (const auto& a : offer) check(holepunch::isPunchable(a) && !a.isRelayed());
}

// One frame decoded by hand: the outcome the stream reader must reach, and the bytes it used.
struct expected {
    error_code ec;
    holePunchMessage message;
    size_t used = 0;
};

expected decodeFrame(std::span<const uint8_t> input) {
    decodedVarint length;
    // The reader sees the prefix a byte at a time, so a prefix cut short is an end of stream.
    auto status = decodeVarint(input.first(std::min<size_t>(input.size(), 10)), length);
    if (status == varintStatus::incomplete) return {asio::error::eof, {}, input.size()};
    if (status == varintStatus::malformed) return {holepunch::errc::malformedMessage, {}, 0};
    if (length.value > holepunch::maxMessageSize) return {holepunch::errc::messageTooLarge, {}, 0};
    if (input.size() - length.length < length.value) return {asio::error::eof, {}, input.size()};
    auto decoded = holepunch::decodeMessage(input.subspan(length.length, length.value));
    size_t used = length.length + length.value;
    if (!decoded) return {decoded.error(), {}, used};
    return {{}, std::move(*decoded), used};
}

// A named coroutine rather than a lambda in the entry point: g++ gives a coroutine lambda of an
// extern "C" function a symbol it then defines twice.
awaitable<void> readBoth(std::shared_ptr<fuzzing::feedStream> peer,
                         std::vector<std::tuple<error_code, holePunchMessage>>& read) {
    for (int i = 0; i < 2; ++i) {
        read.push_back(co_await holepunch::asyncReadMessage(*peer));
        if (std::get<0>(read.back())) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = fuzzing::readSizeFor(data[0]);
    const bool single = data[0] & 8;
    std::span<const uint8_t> input(data + 1, size - 1);

    if (single) {
        if (auto decoded = holepunch::decodeMessage(input)) accept(*decoded);
        return 0;
    }

    // Both frames of an exchange, read as the service reads them, each checked against the
    // frame decoded by hand.
    asio::io_context io;
    auto peer = std::make_shared<fuzzing::feedStream>(io, input, chunk);
    std::vector<std::tuple<error_code, holePunchMessage>> read;
    asio::co_spawn(io, readBoth(peer, read), asio::detached);
    io.run();
    check(!read.empty());  // the input ended, so must the reads

    auto rest = input;
    for (auto& [ec, message] : read) {
        auto want = decodeFrame(rest);
        // A prefix that cannot end within the input also ends the stream early; any other
        // outcome must match exactly.
        check(ec == want.ec);
        if (ec) break;
        check(message == want.message);
        rest = rest.subspan(want.used);
        accept(message);
    }
    return 0;
}
