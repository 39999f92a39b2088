#pragma once
// Big-number text encodings (base58btc, base36): the whole input is one number written in
// the alphabet, and each leading zero byte becomes one leading "zero" character, so leading
// zeros survive a round trip. Decoding is quadratic in the input length, so it refuses text
// longer than maxRadixTextLength: identifiers are short, hostile input can be long.

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

inline constexpr size_t maxRadixTextLength = 1024;

// alphabet: 2..64 distinct ASCII characters, the first one standing for zero.
std::string encodeRadix(std::span<const uint8_t> data, std::string_view alphabet);
boost::system::result<std::vector<uint8_t>> decodeRadix(std::string_view text, std::string_view alphabet);

}  // namespace p2p
