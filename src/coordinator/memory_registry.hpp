#pragma once
// The registry inside one relay process: a table in memory. Nothing is written to disk, so a
// restart forgets every transfer; the default when no shared store is configured.
//
// The table is bounded, since anyone on the network may create: at most `maxTransfers` live
// records holding at most `maxStoredBytes` between them ("coordinator is busy" past either),
// and each record's variable fields are bounded (registry.hpp). Records also sit in an index
// ordered by expiry, so reaping costs O(log n) per expired record and nothing for the live
// ones: every operation stays O(log n) however many transfers are live.
//
// Thread-safety: every operation takes `mu` from its first step to its return (the reaping
// included), so drawing a free code and storing it, and checking and setting `Claimed`, are
// atomic with respect to other requests. Operations return copies of the record.

#include "src/coordinator/registry.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace moravine {

struct registryLimits {
    // Live records. 200,000 codes fill a fifth of the code space, so a create still finds a
    // free code within its 100 draws (all of them colliding has a chance of 0.2^100).
    size_t maxTransfers = 200'000;
    // The estimated memory of all live records (their strings plus a fixed overhead each):
    // 200,000 ordinary records of about 1 KiB fit; records of maximal size fill it after
    // about 8,000.
    size_t maxStoredBytes = size_t{256} << 20;
};

class memoryRegistry final : public registry {
public:
    using clock = std::function<std::chrono::system_clock::time_point()>;
    using codeSource = std::function<std::string()>;

    // `now` and `drawCode` are replaceable for tests; by default the system clock and
    // randomDigits.
    explicit memoryRegistry(clock now = {}, codeSource drawCode = {}, registryLimits limits = {});

    result<transfer> create(const std::string& peerID, const std::vector<std::string>& addresses,
                            const std::string& name, int64_t size, const std::string& sha256,
                            const std::string& encoding, int64_t originalSize) override;
    result<transfer> claim(const std::string& code) override;
    result<transfer> finalize(const std::string& code, const std::string& capability,
                              const std::string& sha256, int64_t size) override;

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
