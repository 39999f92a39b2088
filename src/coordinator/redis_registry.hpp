#pragma once
// The registry in Redis, shared by every relay process of a deployment: a transfer created
// through one relay's coordinator can be claimed and finalized through any other.
//
// Each live transfer is one key, "moravine:transfer:CODE", written with SET NX and a 30-minute
// expiry, so drawing a free code is atomic and expiry is Redis's own; its value is laid out as
// stored_transfer.hpp says. Claim and finalize are Lua scripts, and a script runs alone in
// Redis, so checking and setting Claimed is atomic across every relay: of any number of
// concurrent claimers, exactly one gets the capability. A sorted set, "moravine:transfers",
// indexes the live codes by expiry, so that create can refuse past `maxTransfers`.
//
// Expiry: each key expires on Redis's clock 30 minutes after its creation; every operation also
// treats a record whose ExpiresAt has come on this relay's clock as gone (and removes it), so
// that, with clocks in step, a code is gone at the second ExpiresAt itself, as in the memory
// registry.
//
// Failures of the store (unreachable, no answer within the client's timeouts, a refusal) are
// `registryErrc::unavailable`; a store at its memory limit ("OOM", with the noeviction policy) is
// `registryErrc::busy`. The routes answer both with 503.
//
// Thread-safety: any thread; each operation is one or a few round trips on a pooled connection.
// Needs Redis 6.0 or newer (SET ... KEEPTTL).

#include "src/coordinator/redis_client.hpp"
#include "src/coordinator/registry.hpp"

#include <functional>
#include <memory>

namespace moravine {

struct redisRegistryLimits {
    // Live records across the deployment. At 900,000 of the million codes live, a create's 100
    // draws all collide with a chance of 0.9^100, about 3 in 100,000; a little further on,
    // creates would start to fail for want of a free code, so they are refused as busy first.
    // Memory is Redis's to bound (maxmemory with the noeviction policy): a full Redis is busy.
    size_t maxTransfers = 900'000;
};

class redisRegistry final : public registry {
public:
    using clock = std::function<std::chrono::system_clock::time_point()>;
    using codeSource = std::function<std::string()>;

    // `now` and `drawCode` are replaceable for tests; by default the system clock and
    // randomDigits.
    explicit redisRegistry(std::shared_ptr<redisClient> store, clock now = {}, codeSource drawCode = {},
                           redisRegistryLimits limits = {});

    result<transfer> create(const std::string& peerID, const std::vector<std::string>& addresses,
                            const std::string& name, int64_t size, const std::string& sha256,
                            const std::string& encoding, int64_t originalSize) override;
    result<transfer> claim(const std::string& code) override;
    result<transfer> finalize(const std::string& code, const std::string& capability,
                              const std::string& sha256, int64_t size) override;

    // The key of a code's record.
    static std::string recordKey(std::string_view code);

private:
    std::shared_ptr<redisClient> store_;
    clock now_;
    codeSource drawCode_;
    redisRegistryLimits limits_;
};

}  // namespace moravine
