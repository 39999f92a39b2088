/*
 * Converts between bytes and text in bases whose digits do not line up with bits, treating the
 * input as one big number. For each input unit the number so far is multiplied by the input base
 * and the unit is added. The result array is filled from its right end, and `used` tells how many
 * cells count. Leading zeros are set aside first, because a number's value cannot show them.
 */
#include "p2p/encoding/radix.hpp"

#include "p2p/encoding/errors.hpp"

#include <algorithm>
#include <array>

namespace p2p {

std::string encodeRadix(std::span<const uint8_t> data, std::string_view alphabet) {
    const uint32_t base = static_cast<uint32_t>(alphabet.size());
    size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;

    // Digits in the target base, most significant first; log(256)/log(2) bounds the size.
    std::vector<uint8_t> digits((data.size() - zeros) * 8 + 1, 0);
    size_t used = 0;  // digits in use at the end of `digits`
    for (size_t i = zeros; i < data.size(); ++i) {
        uint32_t carry = data[i];
        size_t j = 0;
        // Goes on after the carry is spent until all used digits are multiplied. For 01 00 in base
        // 58 the first byte gives digit 1; then 256 * 1 + 0 = 256 leaves 24 and carries 4, so the
        // digits are 4, 24.
        for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
            carry += 256 * static_cast<uint32_t>(*it);
            *it = static_cast<uint8_t>(carry % base);
            carry /= base;
        }
        used = j;
    }
    std::string out(zeros, alphabet[0]);
    for (size_t i = digits.size() - used; i < digits.size(); ++i) out.push_back(alphabet[digits[i]]);
    return out;
}

boost::system::result<std::vector<uint8_t>> decodeRadix(std::string_view text, std::string_view alphabet) {
    if (text.size() > maxRadixTextLength) return encodingErrc::invalidLength;
    std::array<int, 256> value;
    value.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i)
        value[static_cast<uint8_t>(alphabet[i])] = static_cast<int>(i);
    const uint32_t base = static_cast<uint32_t>(alphabet.size());

    size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;

    // Bytes, most significant first; each digit carries less than 8 bits.
    std::vector<uint8_t> bytes(text.size() - zeros, 0);
    size_t used = 0;
    for (size_t i = zeros; i < text.size(); ++i) {
        int digit = value[static_cast<uint8_t>(text[i])];
        if (digit < 0) return encodingErrc::invalidCharacter;
        uint32_t carry = static_cast<uint32_t>(digit);
        size_t j = 0;
        // The same step with bases swapped: base36 "10" gives 1, then 36 * 1 + 0 = 0x24.
        for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
            carry += base * static_cast<uint32_t>(*it);
            *it = static_cast<uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        used = j;
    }
    std::vector<uint8_t> out(zeros, 0);
    // Copies just the used tail, so unused cells add no zero bytes beyond those counted in
    // `zeros`.
    out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
    return out;
}

}  // namespace p2p
