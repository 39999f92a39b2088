/*
 * Converts bytes to and from multibase text, choosing the codec by the prefix character. Bases
 * whose digits hold a whole number of bits (16, 32 and 64) share encodeBits and decodeBits, which
 * take the alphabet and the bit width as parameters. Base36 and base58 digits do not line up with
 * bits, so those bases go to separate codecs. Bad text comes back as an error code, and base64
 * padding is checked and removed before the bits are decoded.
 */
#include "p2p/encoding/multibase.hpp"

#include "p2p/encoding/base58.hpp"
#include "p2p/encoding/errors.hpp"

#include <array>

namespace p2p {

namespace {

// A character's position is its digit value, so the order must not change. Each case has its own
// alphabet, which is why text of the wrong or mixed case is refused.
constexpr std::string_view base32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view base32UpperAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view base36Lower = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view base36UpperAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view base64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view hexLower = "0123456789abcdef";
constexpr std::string_view hexUpper = "0123456789ABCDEF";

// Builds the inverse table, from character to digit, with -1 for characters outside the alphabet.
// The cast to uint8_t matters because a char above 0x7f may be negative and would index before the
// array.
std::array<int, 256> reverse(std::string_view alphabet) {
    std::array<int, 256> value;
    value.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i)
        value[static_cast<uint8_t>(alphabet[i])] = static_cast<int>(i);
    return value;
}

// Bit-packing codecs (base16, base32, base64): `bits` bits per character.
std::string encodeBits(std::span<const uint8_t> data, std::string_view alphabet, unsigned bits) {
    std::string out;
    // Rounds up to whole characters: 2 bytes in base32 are 16 bits, and (16 + 4) / 5 = 4
    // characters.
    out.reserve((data.size() * 8 + bits - 1) / bits);
    // Only the lowest `held` bits of buffer are still to be written. Older bits stay above them
    // until they shift out, so each read is masked. At most 5 + 8 = 13 bits are held, well within
    // 32.
    uint32_t buffer = 0;
    unsigned held = 0;
    const uint32_t mask = (1u << bits) - 1;
    for (uint8_t b : data) {
        buffer = (buffer << 8) | b;
        held += 8;
        while (held >= bits) {
            held -= bits;
            out.push_back(alphabet[(buffer >> held) & mask]);
        }
    }
    // Fills the last character with zero bits on the right. In base32, 0xff gives 11111 ('7') and
    // leaves 111, which becomes 11100 = 28 ('4'), so the text is "74".
    if (held > 0) out.push_back(alphabet[(buffer << (bits - held)) & mask]);
    return out;
}

// Inverse of encodeBits for text without padding; an empty text gives an empty vector. Lookup is
// exact, so '=' and whitespace are refused like other foreign characters.
boost::system::result<std::vector<uint8_t>> decodeBits(std::string_view text, std::string_view alphabet,
                                                       unsigned bits) {
    const auto value = reverse(alphabet);
    std::vector<uint8_t> out;
    out.reserve(text.size() * bits / 8);
    uint32_t buffer = 0;
    unsigned held = 0;
    for (char c : text) {
        int v = value[static_cast<uint8_t>(c)];
        if (v < 0) return encodingErrc::invalidCharacter;
        buffer = (buffer << bits) | static_cast<uint32_t>(v);
        held += bits;
        // One `if` is enough: at most 7 bits are held over and at most 6 are added, so no more
        // than one byte is ready.
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<uint8_t>(buffer >> held));
        }
        // Drops the bits already written, so that after the loop buffer holds nothing but the
        // spare bits tested below.
        buffer &= (1u << held) - 1;
    }
    // What is left must be fewer bits than one character and all zero; otherwise the
    // text has a length no encoder produces, or spare bits that would be lost.
    if (held >= bits) return encodingErrc::invalidLength;
    // Base32 "75" carries the bits 11111 11101: the byte 0xff and a spare 01. It is refused
    // because "74" is the one spelling of 0xff.
    if (buffer != 0) return encodingErrc::invalidCharacter;
    return out;
}

// Strips RFC 4648 padding to a multiple of `group` characters, refusing wrong amounts.
boost::system::result<std::string_view> stripPadding(std::string_view text, size_t group) {
    // Padded text comes in whole groups, so "TQ=" fails here while "TQ==" goes on.
    if (text.size() % group != 0) return encodingErrc::invalidLength;
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    size_t padding = text.size() - end;
    // Catches text such as "====", where a full group is nothing but padding.
    if (padding >= group) return encodingErrc::invalidLength;
    std::string_view body = text.substr(0, end);
    // The padding must be exactly what an encoder writes for the body's length.
    if (padding != 0 && body.size() % group + padding != group) return encodingErrc::invalidLength;
    // The result points into the caller's text. A body of one character with "===" gets this far,
    // and decodeBits then refuses it because 6 bits are left over.
    return body;
}

}  // namespace

std::string encodeBase32(std::span<const uint8_t> data, bool upper) {
    return encodeBits(data, upper ? base32UpperAlphabet : base32Lower, 5);
}

boost::system::result<std::vector<uint8_t>> decodeBase32(std::string_view text, bool upper) {
    return decodeBits(text, upper ? base32UpperAlphabet : base32Lower, 5);
}

std::string encodeBase64(std::span<const uint8_t> data, bool url, bool pad) {
    std::string out = encodeBits(data, url ? base64UrlAlphabet : base64Std, 6);
    // Empty output has a length divisible by 4 already and gets no padding.
    if (pad)
        while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

boost::system::result<std::vector<uint8_t>> decodeBase64(std::string_view text, bool url, bool pad) {
    // Without `pad` the text goes through untouched, and a '=' in it fails in decodeBits as an
    // invalid character.
    if (pad) {
        auto body = stripPadding(text, 4);
        if (!body) return body.error();
        text = *body;
    }
    return decodeBits(text, url ? base64UrlAlphabet : base64Std, 6);
}

std::string encodeBase16(std::span<const uint8_t> data, bool upper) {
    return encodeBits(data, upper ? hexUpper : hexLower, 4);
}

boost::system::result<std::vector<uint8_t>> decodeBase16(std::string_view text, bool upper) {
    return decodeBits(text, upper ? hexUpper : hexLower, 4);
}

std::string multibaseEncode(multibase base, std::span<const uint8_t> data) {
    // Each enumerator's value is its prefix character, so the cast yields the prefix directly.
    std::string out(1, static_cast<char>(base));
    switch (base) {
        case multibase::base16:
            out += encodeBase16(data);
            break;
        case multibase::base16Upper:
            out += encodeBase16(data, true);
            break;
        case multibase::base32:
            out += encodeBase32(data);
            break;
        case multibase::base32Upper:
            out += encodeBase32(data, true);
            break;
        case multibase::base36:
            out += encodeRadix(data, base36Lower);
            break;
        case multibase::base36Upper:
            out += encodeRadix(data, base36UpperAlphabet);
            break;
        case multibase::base58btc:
            out += encodeBase58(data);
            break;
        case multibase::base64:
            out += encodeBase64(data, false, false);
            break;
        case multibase::base64Pad:
            out += encodeBase64(data, false, true);
            break;
        case multibase::base64Url:
            out += encodeBase64(data, true, false);
            break;
        case multibase::base64UrlPad:
            out += encodeBase64(data, true, true);
            break;
    }
    return out;
}

boost::system::result<std::vector<uint8_t>> multibaseDecode(std::string_view text) {
    // There must be a prefix before text[0] is read. A prefix alone is enough, though: "f" decodes
    // to no bytes.
    if (text.empty()) return encodingErrc::invalidLength;
    std::string_view body = text.substr(1);
    switch (static_cast<multibase>(text[0])) {
        case multibase::base16:
            return decodeBase16(body);
        case multibase::base16Upper:
            return decodeBase16(body, true);
        case multibase::base32:
            return decodeBase32(body);
        case multibase::base32Upper:
            return decodeBase32(body, true);
        case multibase::base36:
            return decodeRadix(body, base36Lower);
        case multibase::base36Upper:
            return decodeRadix(body, base36UpperAlphabet);
        case multibase::base58btc:
            return decodeBase58(body);
        case multibase::base64:
            return decodeBase64(body, false, false);
        case multibase::base64Pad:
            return decodeBase64(body, false, true);
        case multibase::base64Url:
            return decodeBase64(body, true, false);
        case multibase::base64UrlPad:
            return decodeBase64(body, true, true);
    }
    // The cast above accepts any character; one that matches no enumerator falls out of the switch
    // to here.
    return encodingErrc::unsupportedBase;
}

}  // namespace p2p
