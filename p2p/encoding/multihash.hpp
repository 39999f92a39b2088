#pragma once
// Multihash (https://github.com/multiformats/multihash): <function varint><length varint>
// <digest>. decodeMultihash takes any function code but insists that the digest fills the
// rest of the input exactly; callers that care about the function check `code`.

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace p2p {

inline constexpr uint64_t identityMultihash = 0x00;  // the "digest" is the data itself
inline constexpr uint64_t sha256Multihash = 0x12;
inline constexpr size_t sha256DigestLength = 32;

struct multihashView {
    uint64_t code = 0;
    std::span<const uint8_t> digest;  // points into the decoded input
};

boost::system::result<multihashView> decodeMultihash(std::span<const uint8_t> input);

std::vector<uint8_t> encodeMultihash(uint64_t code, std::span<const uint8_t> digest);

}  // namespace p2p
