#pragma once
// The attempt limiter in Redis (attempt_limiter.hpp), shared by every relay of a deployment,
// so that a client's failed claims count against one budget whichever relay it asks.
//
// The same generic cell rate form as memoryAttemptLimiter: one sorted set per budget (by
// default "moravine:claim-failures") holds each client whose bucket is not full, scored by the time
// (in milliseconds on Redis's clock, one clock for every relay) at which it is full again. Each
// call is one Lua script: it drops the clients that have refilled, picks the client's entry
// (or the shared overflow entry when `maxClients` are tracked) and reads or moves its time.
//
// Errors: the store unreachable or refusing, as `registryErrc::unavailable`.

#include "src/coordinator/attempt_limiter.hpp"
#include "src/coordinator/client_budget.hpp"
#include "src/coordinator/redis_client.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace moravine {

class redisAttemptLimiter final : public attemptLimiter {
public:
    // `setKey` names the sorted set: limiters of different budgets keep apart.
    explicit redisAttemptLimiter(std::shared_ptr<redisClient> store, attemptLimits limits = {},
                                 std::string setKey = std::string(claimFailuresKey));

    result<bool> allowed(const std::string& client) override;
    error charge(const std::string& client, int cost = 1) override;

    // The set of the per-client failed-claim budget.
    static constexpr std::string_view claimFailuresKey = "moravine:claim-failures";

private:
    std::vector<std::string> args(const std::string& client, int cost) const;

    std::shared_ptr<redisClient> store_;
    attemptLimits limits_;
    std::string setKey_;
};

// Limiters in `store`, each budget and scope in a sorted set "moravine:budget:NAME".
limiterFactory redisLimiters(std::shared_ptr<redisClient> store);

}  // namespace moravine
