#pragma once
// The coordinator's in-memory table of offered transfers: create hands out a code and a
// capability, claim gives the record to one receiver, finalize records the digest, and
// everything disappears 30 minutes after creation. Nothing is written to disk.
//
// The table is bounded, since anyone on the network may create: at most `maxTransfers` live
// records holding at most `maxStoredBytes` between them ("coordinator is busy" past either),
// and each record's variable fields are bounded (a name of at most 255 bytes, the most a file
// system takes; at most 32 addresses of 1 KiB each). Records also sit in an index ordered by
// expiry, so reaping costs O(log n) per expired record and nothing for the live ones: every
// operation stays O(log n) however many transfers are live.
//
// Thread-safety: every operation takes `mu` from its first step to its return (the reaping
// included), so drawing a free code and storing it, and checking and setting `Claimed`, are
// atomic with respect to other requests. Operations return copies of the record.

#include "src/coordinator/transfer.hpp"
#include "src/util/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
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

// The create error for a record whose fields exceed the bounds above, and the one for a full
// registry (the HTTP routes answer it with 503).
inline constexpr std::string_view invalidMetadataText = "invalid transfer metadata";
inline constexpr std::string_view busyText = "coordinator is busy";
inline constexpr std::string_view alreadyClaimedText = "code has already been claimed";

struct registryLimits {
    // Live records. 200,000 codes fill a fifth of the code space, so a create still finds a
    // free code within its 100 draws (all of them colliding has a chance of 0.2^100).
    size_t maxTransfers = 200'000;
    // The estimated memory of all live records (their strings plus a fixed overhead each):
    // 200,000 ordinary records of about 1 KiB fit; records of maximal size fill it after
    // about 8,000.
    size_t maxStoredBytes = size_t{256} << 20;
};

class registry {
public:
    using clock = std::function<std::chrono::system_clock::time_point()>;
    using codeSource = std::function<std::string()>;

    // `now` and `drawCode` are replaceable for tests; by default the system clock and
    // randomDigits.
    explicit registry(clock now = {}, codeSource drawCode = {}, registryLimits limits = {});

    result<transfer> create(const std::string& peerID, const std::vector<std::string>& addresses,
                            const std::string& name, int64_t size, const std::string& sha256,
                            const std::string& encoding, int64_t originalSize);
    result<transfer> claim(const std::string& code);
    result<transfer> finalize(const std::string& code, const std::string& capability,
                              const std::string& sha256, int64_t size);

    // Live records and their estimated memory, as of the last operation's reaping.
    size_t size() const;
    size_t storedBytes() const;

private:
    // Removes every record whose ExpiresAt has come, oldest first. Requires mu.
    void reapLocked();
    int64_t unixNow() const;

    mutable std::mutex mu;
    std::map<std::string, transfer> transfers;
    // (ExpiresAt, Code) of every live record: the first entries are the next to expire.
    std::set<std::pair<int64_t, std::string>> byExpiry_;
    size_t storedBytes_ = 0;
    clock now_;
    codeSource drawCode_;
    registryLimits limits_;
};

}  // namespace moravine
