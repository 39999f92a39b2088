// Feeds arbitrary bytes to the Noise code a remote peer reaches before and after it has
// authenticated: the responder side of the XX handshake, the handshake payload decoder, and
// the transport frame opener. None may crash, hang or read past its input.
//
// Input: byte 0 picks the feed size (how many raw bytes one read delivers), byte 1 the read
// buffer size, the rest is the remote's bytes. For the frame opener the rest is a list of
// records (kind, 2-byte length, bytes): kind 0 passes the bytes on raw, anything else seals
// them into frames with the opener's key first, so that valid and forged frames mix.

#include "p2p/security/noise/errors.hpp"
#include "p2p/security/noise/framing.hpp"
#include "p2p/security/noise/handshake.hpp"
#include "p2p/security/noise/payload.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

using namespace p2p::noise;
using bytes = std::vector<uint8_t>;

const dhKeyPair& fixedKey(uint8_t fill) {
    static const dhKeyPair keys[2] = {*dhKeyPair::fromPrivateKey(bytes(dhLength, 1)),
                                      *dhKeyPair::fromPrivateKey(bytes(dhLength, 2))};
    return keys[fill % 2];
}

// Splits the input into length-prefixed messages, as the transport reads them.
bool nextMessage(std::span<const uint8_t>& input, std::span<const uint8_t>& message) {
    if (input.size() < lengthPrefixSize) return false;
    size_t length = getLength(input.data());
    input = input.subspan(lengthPrefixSize);
    if (input.size() < length) return false;
    message = input.first(length);
    input = input.subspan(length);
    return true;
}

void fuzzResponder(std::span<const uint8_t> input) {
    handshakeState state(role::responder, fixedKey(0), {}, fixedKey(1));
    std::span<const uint8_t> message;
    if (!nextMessage(input, message)) return;
    if (!state.readMessage(message)) return;
    bytes reply;
    if (auto ec = state.writeMessage(bytes(10, 0x55), reply)) {
        // The one way our reply can fail: an ephemeral key of small order.
        if (ec != make_error_code(errc::invalidKey)) __builtin_trap();
        return;
    }
    if (!nextMessage(input, message)) return;
    auto payload = state.readMessage(message);
    if (!payload) return;
    // Only reachable with the remote's keys; kept so the whole path stays compiled in.
    if (!state.remoteStatic()) __builtin_trap();
    (void)verifyPayload(*payload, *state.remoteStatic());
    if (!state.split()) __builtin_trap();
}

cipherKey transportKey() {
    cipherKey key;
    key.fill(0x42);
    return key;
}

void fuzzFrames(std::span<const uint8_t> input, size_t feed, size_t readSize) {
    // Build the wire: raw records verbatim, other records sealed with the opener's key.
    frameSealer sealer{cipherState(transportKey())};
    bytes wire, expected;
    bool forged = false;
    while (input.size() >= 3) {
        uint8_t kind = input[0];
        size_t length = std::min(getLength(input.data() + 1), input.size() - 3);
        auto body = input.subspan(3, length);
        input = input.subspan(3 + length);
        if (kind == 0) {
            wire.insert(wire.end(), body.begin(), body.end());
            forged = forged || !body.empty();
            continue;
        }
        size_t consumed = 0;
        auto frames = sealer.seal(body, consumed);
        if (!frames || consumed != body.size()) __builtin_trap();
        wire.insert(wire.end(), frames->begin(), frames->end());
        expected.insert(expected.end(), body.begin(), body.end());
    }

    frameOpener opener{cipherState(transportKey())};
    bytes out, buffer(readSize);
    size_t offset = 0;
    bool failed = false;
    while (true) {
        auto got = opener.read(buffer);
        if (!got) {
            failed = true;
            break;
        }
        if (*got > buffer.size()) __builtin_trap();
        if (*got > 0) {
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(*got));
            continue;
        }
        if (offset == wire.size()) break;
        auto space = opener.receiveSpace();
        if (space.empty()) __builtin_trap();
        size_t n = std::min({space.size(), feed, wire.size() - offset});
        std::memcpy(space.data(), wire.data() + offset, n);
        opener.received(n);
        offset += n;
    }
    // Without forged bytes the opener must deliver exactly what was sealed.
    if (!forged && (failed || out != expected || opener.midFrame())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Small feeds split every field; large ones let the opener's buffer grow.
    size_t feed = data[0] < 128 ? data[0] + 1u : (data[0] - 128u) * 2048u + 1;
    size_t readSize = data[1] * 263 % 70000 + 1;
    std::span<const uint8_t> input(data + 2, size - 2);
    fuzzResponder(input);
    (void)verifyPayload(input, fixedKey(0).publicKey());
    fuzzFrames(input, feed, readSize);
    return 0;
}
