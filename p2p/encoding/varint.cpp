/*
 * Writes and reads integers in groups of seven bits, lowest group first. decodeVarint tells input
 * that ends too early from input that is wrong, and fills `out` only on success; readVarint turns
 * both failures into error codes.
 */
#include "p2p/encoding/varint.hpp"

#include "p2p/encoding/errors.hpp"

namespace p2p {

namespace {
template <class Out>
void append(Out& out, uint64_t value) {
    // 300 is written as ac 02: the low seven bits 0x2c with 0x80 set, then 300 >> 7 = 2.
    while (value >= 0x80) {
        out.push_back(static_cast<typename Out::value_type>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<typename Out::value_type>(value));
}
}  // namespace

void appendVarint(std::vector<uint8_t>& out, uint64_t value) {
    append(out, value);
}
void appendVarint(std::string& out, uint64_t value) {
    append(out, value);
}

varintStatus decodeVarint(std::span<const uint8_t> input, decodedVarint& out) {
    uint64_t value = 0;
    for (size_t i = 0; i < input.size(); ++i) {
        if (i >= maxVarintLength) return varintStatus::malformed;
        uint8_t b = input[i];
        // i is at most 8 here, so the shift is at most 56 and the value stays within 63 bits.
        value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            // 81 00 would be a second spelling of 1. A lone 00 is the proper form of zero.
            if (b == 0 && i > 0) return varintStatus::malformed;  // not minimal
            out.value = value;
            out.length = i + 1;
            return varintStatus::ok;
        }
    }
    // Every byte read had its continuation bit set. After nine of them no further byte could help.
    return input.size() >= maxVarintLength ? varintStatus::malformed : varintStatus::incomplete;
}

boost::system::result<decodedVarint> readVarint(std::span<const uint8_t> input) {
    decodedVarint v;
    switch (decodeVarint(input, v)) {
        case varintStatus::ok:
            return v;
        case varintStatus::incomplete:
            return encodingErrc::truncated;
        case varintStatus::malformed:
            break;
    }
    return encodingErrc::malformedVarint;
}

}  // namespace p2p
