#pragma once
// The coordinator's table of offered transfers, as the HTTP routes see it: create hands out a
// code and a capability, claim gives the record to one receiver, finalize records the digest,
// and everything disappears 30 minutes after creation.
//
// Two implementations keep the same rules and texts: memoryRegistry (memory_registry.hpp), the
// table inside one relay process, and redisRegistry (redis_registry.hpp), one table in Redis
// that several relay processes share.
//
// Contract of every implementation: operations may be called from any thread at once; each is
// atomic with respect to every other operation on the same table, from whichever process (two
// concurrent claims of one code: exactly one succeeds); each returns a copy of the record as the
// operation left it. Errors carry a registryErrc (errors.hpp), whose messages are the texts
// the routes answer with ("code not found or expired", ...); `busy` and `unavailable` are the
// two that the routes answer with 503.

#include "src/coordinator/errors.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace moravine {

// How long a transfer lives after its creation.
inline constexpr std::chrono::seconds transferLifetime{30 * 60};
// How many codes create draws before it gives up.
inline constexpr int maxCodeAttempts = 100;

// Bounds on one record's variable fields. A name longer than a file system's 255 bytes could
// not be saved by the receiver anyway; real senders advertise a handful of addresses of a few
// hundred bytes; peer IDs in any of their text forms stay far below 128 bytes, and a longer text
// is refused before it is decoded (base58 decoding costs time quadratic in the length).
inline constexpr size_t maxNameBytes = 255;
inline constexpr size_t maxAddressCount = 32;
inline constexpr size_t maxAddressBytes = 1024;
inline constexpr size_t maxPeerIDBytes = 128;

class registry {
public:
    virtual ~registry() = default;

    virtual result<transfer> create(const std::string& peerID, const std::vector<std::string>& addresses,
                                    const std::string& name, int64_t size, const std::string& sha256,
                                    const std::string& encoding, int64_t originalSize) = 0;
    virtual result<transfer> claim(const std::string& code) = 0;
    virtual result<transfer> finalize(const std::string& code, const std::string& capability,
                                      const std::string& sha256, int64_t size) = 0;
};

// The checks every create makes before it draws a code, in their order, and the record they
// lead to at `now`: every field filled except `Code` and `Capability`.
result<transfer> newTransfer(const std::string& peerID, const std::vector<std::string>& addresses,
                             const std::string& name, int64_t size, const std::string& sha256,
                             const std::string& encoding, int64_t originalSize,
                             std::chrono::system_clock::time_point now);

// Whether a finalize's digest and size may be stored (checked after the capability).
inline bool validFinalMetadata(const std::string& sha256, int64_t size) {
    return sha256.size() == 64 && size >= 0;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t);

// A record's share of memory: its strings, plus the map and index nodes and string headers
// around them (about 400 bytes on a 64-bit system, rounded up).
size_t transferBytes(const transfer& t);

}  // namespace moravine
