#pragma once
// What the relay targets share to play the far end of hop and stop streams: the
// multistream-select messages a peer sends or answers, pieces of the input, and reading back
// the one relay message a host wrote after its negotiation.

#include "fuzz/memory_connection.hpp"
#include "p2p/negotiate/multistream.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace p2p::fuzzing {

inline bytes multistreamMessage(std::string_view text) {
    auto m = multistream::encodeMessage(text);
    return bytes(m.begin(), m.end());
}

inline void append(bytes& to, std::span<const uint8_t> more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The header and `protocol`: what a dialer proposes and what a listener that agrees answers.
inline bytes negotiation(std::string_view protocol) {
    bytes out = multistreamMessage(multistream::protocolId);
    append(out, multistreamMessage(protocol));
    return out;
}

// Splits off a piece whose length is the next input byte (or the rest, when shorter).
inline std::span<const uint8_t> takePiece(std::span<const uint8_t>& input) {
    if (input.empty()) return {};
    size_t length = std::min<size_t>(input[0], input.size() - 1);
    auto piece = input.subspan(1, length);
    input = input.subspan(1 + length);
    return piece;
}

// The body of the first length-prefixed frame after `messages` multistream messages in what a
// host wrote; nothing when any of it is missing.
inline std::optional<std::span<const uint8_t>> frameAfterNegotiation(std::span<const uint8_t> written,
                                                                     int messages = 2) {
    for (int i = 0; i < messages; ++i) {
        multistream::decoded m;
        if (multistream::decodeMessage(written, m) != multistream::decodeStatus::ok) return std::nullopt;
        written = written.subspan(m.length);
    }
    uint64_t length = 0;
    for (size_t i = 0; i < written.size() && i < 3; ++i) {
        length |= static_cast<uint64_t>(written[i] & 0x7f) << (7 * i);
        if (!(written[i] & 0x80)) {
            if (written.size() - i - 1 < length) return std::nullopt;
            return written.subspan(i + 1, length);
        }
    }
    return std::nullopt;
}

}  // namespace p2p::fuzzing
