// Feeds bytes to the Noise code a remote peer reaches before and after it has authenticated.
// The first input byte picks the mode:
//   0  the responder side of the XX handshake reads the remote's messages from the input;
//   1  the initiator side does the same;
//   2  an honest handshake between our two sides whose identity payloads carry fields from
//      the input (stream muxers, which identity signs), signed for real, so the checks behind
//      the payload signature run;
//   3  the transport frame opener (below).
// Seeds made by fuzz/seed_generator hold complete transcripts with the keys of test_keys.hpp,
// so modes 0 and 1 start from handshakes that finish. None may crash, hang or read past
// its input.
//
// Frames: the next two bytes pick the feed size (how many raw bytes one read delivers) and the
// read buffer size; the rest is a list of records (kind, 2-byte length, bytes): kind 0 passes
// the bytes on raw, anything else seals them into frames with the opener's key first, so that
// valid and forged frames mix.

#include "fuzz/test_keys.hpp"
#include "p2p/security/noise/errors.hpp"
#include "p2p/security/noise/framing.hpp"
#include "p2p/security/noise/handshake.hpp"
#include "p2p/security/noise/payload.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace p2p::noise;
using bytes = std::vector<uint8_t>;

using p2p::fuzzing::localParty;
using p2p::fuzzing::remoteParty;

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

bytes ourPayload() {
    auto local = localParty();
    return makePayload(local.identity, local.staticKey.publicKey(), {"/yamux/1.0.0"}).value();
}

// After the last message: the remote's payload must verify against the static key it sent,
// and a finished handshake must split.
void finish(handshakeState& state, const bytes& payload) {
    if (!state.remoteStatic()) __builtin_trap();
    auto identity = verifyPayload(payload, *state.remoteStatic());
    if (identity && (!identity->key || identity->id != identity->key->toPeerId())) __builtin_trap();
    if (!state.complete() || !state.split()) __builtin_trap();
}

void fuzzResponder(std::span<const uint8_t> input) {
    auto local = localParty();
    handshakeState state(role::responder, local.staticKey, {}, local.ephemeral);
    std::span<const uint8_t> message;
    if (!nextMessage(input, message)) return;
    if (!state.readMessage(message)) return;
    bytes reply;
    if (auto ec = state.writeMessage(ourPayload(), reply)) {
        // The one way our reply can fail: an ephemeral key of small order.
        if (ec != make_error_code(errc::invalidKey)) __builtin_trap();
        return;
    }
    if (!nextMessage(input, message)) return;
    auto payload = state.readMessage(message);
    if (!payload) return;
    finish(state, *payload);
}

void fuzzInitiator(std::span<const uint8_t> input) {
    auto local = localParty();
    handshakeState state(role::initiator, local.staticKey, {}, local.ephemeral);
    bytes first;
    if (state.writeMessage({}, first)) __builtin_trap();
    std::span<const uint8_t> message;
    if (!nextMessage(input, message)) return;
    auto payload = state.readMessage(message);
    if (!payload) return;
    bytes last;
    if (state.writeMessage(ourPayload(), last)) return;  // a remote ephemeral of small order
    finish(state, *payload);
}

// Takes a stream muxer name: a length byte and that many bytes.
std::string nextName(std::span<const uint8_t>& input) {
    size_t length = std::min<size_t>(input[0], input.size() - 1);
    std::string name(reinterpret_cast<const char*>(input.data() + 1), length);
    input = input.subspan(1 + length);
    return name;
}

bool isAscii(const std::vector<std::string>& names) {
    for (const auto& n : names)
        for (char c : n)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Both sides ours; the payloads are built from the input and signed, so every message
// decrypts and every payload signature holds: what one side sent the other must read back.
void fuzzSignedPayloads(std::span<const uint8_t> input) {
    if (input.empty()) return;
    uint8_t flags = input[0];
    input = input.subspan(1);
    std::vector<std::string> muxers;
    while (!input.empty() && muxers.size() < 8) muxers.push_back(nextName(input));
    auto local = localParty();
    auto remote = remoteParty();
    // Flag 1 picks which identity signs; flag 2 has it sign a static key other than the one
    // the remote holds, which no payload may get away with.
    const auto& signer = (flags & 1) ? local.identity : remote.identity;
    auto theirs =
        makePayload(signer, (flags & 2) ? local.staticKey.publicKey() : remote.staticKey.publicKey(), muxers);
    if (!theirs) __builtin_trap();
    handshakeState initiator(role::initiator, local.staticKey, {}, local.ephemeral);
    handshakeState responder(role::responder, remote.staticKey, {}, remote.ephemeral);
    bytes m0, m1, m2;
    if (initiator.writeMessage({}, m0) || !responder.readMessage(m0)) __builtin_trap();
    if (responder.writeMessage(*theirs, m1)) __builtin_trap();
    auto got = initiator.readMessage(m1);
    if (!got || *got != *theirs) __builtin_trap();
    if (initiator.writeMessage(ourPayload(), m2)) __builtin_trap();
    auto ours = responder.readMessage(m2);
    if (!ours || !verifyPayload(*ours, *responder.remoteStatic())) __builtin_trap();
    auto identity = verifyPayload(*got, *initiator.remoteStatic());
    // Names that are not UTF-8 may fail to parse; anything else verifies exactly when the
    // signature covers this static key.
    if (isAscii(muxers) && identity.has_value() == bool(flags & 2)) __builtin_trap();
    if (identity && isAscii(muxers)) {
        if (identity->id != signer.peerId() || identity->streamMuxers != muxers) __builtin_trap();
    }
    auto a = initiator.split();
    auto b = responder.split();
    if (!a || !b || initiator.handshakeHash() != responder.handshakeHash()) __builtin_trap();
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
    if (size < 1) return 0;
    std::span<const uint8_t> input(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            fuzzResponder(input);
            break;
        case 1:
            fuzzInitiator(input);
            break;
        case 2:
            fuzzSignedPayloads(input);
            break;
        case 3: {
            (void)verifyPayload(input, localParty().staticKey.publicKey());
            if (input.size() < 2) break;
            // Small feeds split every field; large ones let the opener's buffer grow.
            size_t feed = input[0] < 128 ? input[0] + 1u : (input[0] - 128u) * 2048u + 1;
            size_t readSize = input[1] * 263 % 70000 + 1;
            fuzzFrames(input.subspan(2), feed, readSize);
            break;
        }
    }
    return 0;
}
