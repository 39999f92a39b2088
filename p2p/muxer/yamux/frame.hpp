#pragma once
// yamux frame headers (libp2p yamux spec, "Framing"): 12 bytes, big endian:
//   version (8) | type (8) | flags (16) | stream id (32) | length (32)
// The length is the payload size of a data frame, the window delta of a window update, the
// opaque value of a ping and the error code of a go away. No I/O here.

#include "p2p/core/asio.hpp"
#include "p2p/muxer/yamux/errors.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace p2p::yamux {

inline constexpr std::string_view protocolId = "/yamux/1.0.0";

inline constexpr size_t headerSize = 12;
inline constexpr uint8_t protocolVersion = 0;
// Every stream starts with this receive window in both directions.
inline constexpr uint32_t initialWindow = 256 * 1024;

enum class frameType : uint8_t {
    data = 0,          // payload of `length` bytes follows
    windowUpdate = 1,  // `length` is added to the sender's view of our receive window
    ping = 2,          // `length` is an opaque value echoed back
    goAway = 3,        // `length` is a goAwayCode
};

// Flag bits; several may be set on one frame.
inline constexpr uint16_t flagSyn = 0x1;  // opens a stream (or asks for a ping answer)
inline constexpr uint16_t flagAck = 0x2;  // accepts a stream (or answers a ping)
inline constexpr uint16_t flagFin = 0x4;  // half-closes the sender's direction
inline constexpr uint16_t flagRst = 0x8;  // resets the stream

enum class goAwayCode : uint32_t {
    normal = 0,
    protocolError = 1,
    internalError = 2,
};

struct frameHeader {
    frameType type = frameType::data;
    uint16_t flags = 0;
    uint32_t streamId = 0;
    uint32_t length = 0;

    bool has(uint16_t flag) const { return (flags & flag) != 0; }
    bool operator==(const frameHeader&) const = default;
};

using headerBytes = std::array<uint8_t, headerSize>;

void encodeHeader(const frameHeader& header, std::span<uint8_t, headerSize> out);
headerBytes encodeHeader(const frameHeader& header);

// Fails with errc::invalidVersion or errc::invalidType. Unknown flag bits are ignored, as
// other implementations do, so that future flags do not break the session.
result<frameHeader> decodeHeader(std::span<const uint8_t, headerSize> bytes);

}  // namespace p2p::yamux
