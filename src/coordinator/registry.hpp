#pragma once
// The coordinator's in-memory table of offered transfers: create hands out a code and a
// capability, claim gives the record to one receiver, finalize records the digest, and
// everything disappears 30 minutes after creation. Nothing is written to disk.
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
#include <string>
#include <vector>

namespace moravine {

// How long a transfer lives after its creation.
inline constexpr std::chrono::seconds transferLifetime{30 * 60};
// How many codes create draws before it gives up.
inline constexpr int maxCodeAttempts = 100;

class registry {
public:
    using clock = std::function<std::chrono::system_clock::time_point()>;
    using codeSource = std::function<std::string()>;

    // `now` and `drawCode` are replaceable for tests; by default the system clock and
    // randomDigits.
    explicit registry(clock now = {}, codeSource drawCode = {});

    result<transfer> create(const std::string& peerID, const std::vector<std::string>& addresses,
                            const std::string& name, int64_t size, const std::string& sha256,
                            const std::string& encoding, int64_t originalSize);
    result<transfer> claim(const std::string& code);
    result<transfer> finalize(const std::string& code, const std::string& capability,
                              const std::string& sha256, int64_t size);

private:
    // Removes every record whose ExpiresAt has come. Requires mu.
    void reapLocked();
    int64_t unixNow() const;

    std::mutex mu;
    std::map<std::string, transfer> transfers;
    clock now_;
    codeSource drawCode_;
};

}  // namespace moravine
