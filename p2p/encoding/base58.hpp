#pragma once
// base58btc, the Bitcoin alphabet: the text form of peer IDs and multibase prefix 'z'.

#include "p2p/encoding/radix.hpp"

namespace p2p {

inline constexpr std::string_view base58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

inline std::string encodeBase58(std::span<const uint8_t> data) {
    return encodeRadix(data, base58Alphabet);
}

inline boost::system::result<std::vector<uint8_t>> decodeBase58(std::string_view text) {
    return decodeRadix(text, base58Alphabet);
}

}  // namespace p2p
