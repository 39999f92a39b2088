#include "src/coordinator/redis_attempt_limiter.hpp"

#include "src/coordinator/errors.hpp"

#include <algorithm>

namespace moravine {

namespace {

// The start of both scripts. KEYS[1]: the sorted set. ARGV: client, burst, refill in
// milliseconds, maxClients, cost (charge only). Leaves `now` (milliseconds), `key` (the entry counted) and
// `full` (its refill time, or false).
constexpr std::string_view prologue = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
local key = ARGV[1]
local full = redis.call('ZSCORE', KEYS[1], key)
if not full and redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[4]) then
  key = 'overflow'
  full = redis.call('ZSCORE', KEYS[1], key)
end
local burst = tonumber(ARGV[2])
local refill = tonumber(ARGV[3])
)lua";

// 1 when one more failure fits: the bucket would be full again within burst - 1 refills.
const redisScript allowedScript(std::string(prologue) + R"lua(
if not full or tonumber(full) - now <= refill * (burst - 1) then return 1 end
return 0
)lua");

// Spends `cost` tokens. Charging a client that is already out pushes its refill back by as
// many steps, never past a full bucket's worth from now.
const redisScript chargeScript(std::string(prologue) + R"lua(
local from = now
if full then from = math.max(from, tonumber(full)) end
redis.call('ZADD', KEYS[1], math.min(from + refill * tonumber(ARGV[5]), now + refill * burst), key)
return 1
)lua");

}  // namespace

redisAttemptLimiter::redisAttemptLimiter(std::shared_ptr<redisClient> store, attemptLimits limits,
                                         std::string setKey)
    : store_(std::move(store)), limits_(limits), setKey_(std::move(setKey)) {
    if (limits_.burst < 1) limits_.burst = 1;
    if (limits_.maxClients < 1) limits_.maxClients = 1;
}

std::vector<std::string> redisAttemptLimiter::args(const std::string& client, int cost) const {
    // Redis's clock counts milliseconds: a shorter refill would earn tokens back at once.
    auto refill =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limits_.refill).count());
    return {client, std::to_string(limits_.burst), std::to_string(refill), std::to_string(limits_.maxClients),
            std::to_string(std::clamp(cost, 1, limits_.burst))};
}

result<bool> redisAttemptLimiter::allowed(const std::string& client) {
    auto reply = store_->eval(allowedScript, {setKey_}, args(client, 1));
    if (!reply) return error(registryErrc::unavailable);
    return reply->integer == 1;
}

error redisAttemptLimiter::charge(const std::string& client, int cost) {
    auto reply = store_->eval(chargeScript, {setKey_}, args(client, cost));
    if (!reply) return error(registryErrc::unavailable);
    return {};
}

limiterFactory redisLimiters(std::shared_ptr<redisClient> store) {
    return [store = std::move(store)](std::string_view name, attemptLimits limits) {
        return std::make_shared<redisAttemptLimiter>(store, limits, "moravine:budget:" + std::string(name));
    };
}

}  // namespace moravine
