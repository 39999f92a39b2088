#pragma once
// The value that the Redis registry keeps under one code's key: a transfer record laid out so
// that the claim and finalize scripts can change it without parsing it. The fields a claim or
// a finalize may change, and those they check, sit at fixed offsets; the rest follows as JSON:
//
//   offset  bytes  field
//        0      1  Claimed: '0' or '1'
//        1      1  Ready: '0' or '1'
//        2     64  SHA256 (any 64 bytes; spaces while not Ready)
//       66     20  Size, decimal, right-aligned in spaces
//       86     20  ExpiresAt, decimal, right-aligned in spaces
//      106     64  Capability
//      170      -  {"peerId","addresses","name","encoding","originalSize","createdAt"} as JSON
//
// The code is not stored: it is the key's suffix. No I/O here; the scripts in
// redis_registry.cpp take their offsets from the constants below.

#include "src/coordinator/transfer.hpp"
#include "src/util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace moravine::stored {

inline constexpr size_t claimedAt = 0;
inline constexpr size_t readyAt = 1;
inline constexpr size_t sha256At = 2;
inline constexpr size_t sha256Bytes = 64;
inline constexpr size_t sizeAt = sha256At + sha256Bytes;
inline constexpr size_t numberBytes = 20;  // a signed 64-bit integer in decimal, with its sign
inline constexpr size_t expiresAtAt = sizeAt + numberBytes;
inline constexpr size_t capabilityAt = expiresAtAt + numberBytes;
inline constexpr size_t capabilityBytes = 64;
inline constexpr size_t detailsAt = capabilityAt + capabilityBytes;

// The stored value of `t`, whose Capability must be 64 bytes and SHA256 empty or 64 bytes.
std::string encode(const transfer& t);
// The record stored as `value` under `code`. Fails on a value that does not have this layout.
result<transfer> decode(std::string_view code, std::string_view value);
// `n` in decimal, right-aligned in numberBytes spaces.
std::string fixedNumber(int64_t n);
// The SHA256 field of a record: the digest, or spaces when empty.
std::string sha256Field(std::string_view sha256);

}  // namespace moravine::stored
