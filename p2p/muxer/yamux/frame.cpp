/*
 * Converts yamux frame headers to and from their 12 wire bytes, independently of the host's byte
 * order. Encoding writes the fields as given, while decoding rejects a bad version or type before
 * filling in a header; stream ids, flags and lengths are left for the session to judge.
 */
#include "p2p/muxer/yamux/frame.hpp"

namespace p2p::yamux {

namespace {

void put16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* in) {
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

uint32_t get32(const uint8_t* in) {
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

}  // namespace

void encodeHeader(const frameHeader& header, std::span<uint8_t, headerSize> out) {
    out[0] = protocolVersion;
    out[1] = static_cast<uint8_t>(header.type);
    put16(&out[2], header.flags);
    // Most significant byte first: a length of 262144 goes out as 00 04 00 00.
    put32(&out[4], header.streamId);
    put32(&out[8], header.length);
}

headerBytes encodeHeader(const frameHeader& header) {
    // Left uninitialized because the call below writes all 12 bytes (1 + 1 + 2 + 4 + 4).
    headerBytes out;
    encodeHeader(header, out);
    return out;
}

result<frameHeader> decodeHeader(std::span<const uint8_t, headerSize> bytes) {
    if (bytes[0] != protocolVersion) return make_error_code(errc::invalidVersion);
    // One upper bound is enough only while the frame types run from 0 to goAway without gaps.
    if (bytes[1] > static_cast<uint8_t>(frameType::goAway)) return make_error_code(errc::invalidType);
    frameHeader header;
    header.type = static_cast<frameType>(bytes[1]);
    header.flags = get16(&bytes[2]);
    header.streamId = get32(&bytes[4]);
    header.length = get32(&bytes[8]);
    return header;
}

}  // namespace p2p::yamux
