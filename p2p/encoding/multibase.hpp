#pragma once
// Multibase text (https://github.com/multiformats/multibase): one prefix character naming
// the base, then the data in that base. Decoding is strict so that every accepted text
// decodes to exactly one byte string: no padding where the base has none, no stray
// trailing bits, no whitespace.

#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

enum class multibase : char {
    base16 = 'f',        // RFC 4648 hex, lower case
    base16Upper = 'F',   // RFC 4648 hex, upper case
    base32 = 'b',        // RFC 4648 base32, lower case, no padding
    base32Upper = 'B',   // RFC 4648 base32, upper case, no padding
    base36 = 'k',        // big-number base36, lower case
    base36Upper = 'K',   // big-number base36, upper case
    base58btc = 'z',     // big-number base58, Bitcoin alphabet
    base64 = 'm',        // RFC 4648 base64, no padding
    base64Pad = 'M',     // RFC 4648 base64, padded
    base64Url = 'u',     // RFC 4648 base64url, no padding
    base64UrlPad = 'U',  // RFC 4648 base64url, padded
};

// The prefix followed by data in that base.
std::string multibaseEncode(multibase base, std::span<const uint8_t> data);

// Decodes text that starts with a supported prefix.
boost::system::result<std::vector<uint8_t>> multibaseDecode(std::string_view text);

// The plain RFC 4648 codecs behind the prefixes, without a prefix.
std::string encodeBase32(std::span<const uint8_t> data, bool upper = false);
boost::system::result<std::vector<uint8_t>> decodeBase32(std::string_view text, bool upper = false);
std::string encodeBase64(std::span<const uint8_t> data, bool url, bool pad);
boost::system::result<std::vector<uint8_t>> decodeBase64(std::string_view text, bool url, bool pad);
std::string encodeBase16(std::span<const uint8_t> data, bool upper = false);
boost::system::result<std::vector<uint8_t>> decodeBase16(std::string_view text, bool upper = false);

}  // namespace p2p
