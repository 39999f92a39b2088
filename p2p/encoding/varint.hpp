#pragma once
// Unsigned varint as libp2p uses it (multiformats unsigned-varint): 7 bits per byte, low
// group first, continuation bit 0x80. At most 9 bytes (63 bits), and the shortest
// encoding only: a trailing 0x00 group is rejected, as the multiformats unsigned-varint spec requires.

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace p2p {

inline constexpr size_t maxVarintLength = 9;

void appendVarint(std::vector<uint8_t>& out, uint64_t value);
void appendVarint(std::string& out, uint64_t value);

struct decodedVarint {
    uint64_t value = 0;
    size_t length = 0;  // bytes consumed
};

enum class varintStatus { ok, incomplete, malformed };

// Decodes the varint at the front of input. "incomplete": input ends inside it (more bytes
// may complete it); "malformed": too long, over 63 bits, or not minimally encoded.
varintStatus decodeVarint(std::span<const uint8_t> input, decodedVarint& out);

// decodeVarint for codecs whose input is complete: an incomplete varint is
// encodingErrc::truncated, a malformed one encodingErrc::malformedVarint.
boost::system::result<decodedVarint> readVarint(std::span<const uint8_t> input);

}  // namespace p2p
