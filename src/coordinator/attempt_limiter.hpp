#pragma once
// Bounds how often one client may do something costly, such as claiming a code that does not
// exist: a token bucket per client. A client starts with `burst` tokens in hand and earns one
// more every `refill`, up to `burst`. allowed() asks whether one token is left, charge() spends
// some (one failure, or the kilobytes of a stored record); a charge larger than what is left
// empties the bucket, and the client waits until it has earned a token back. At most
// `maxClients` are tracked; past that, clients not yet tracked share one bucket, so a flood of
// fresh addresses gains no more than one client's budget.
//
// Two implementations: memoryAttemptLimiter (memory_attempt_limiter.hpp) counts inside one
// process; redisAttemptLimiter (redis_attempt_limiter.hpp) keeps the buckets in Redis, so that
// the bound holds across every relay sharing it.
//
// Thread-safety: every call may come from any thread. Errors: only a shared store that cannot
// be reached (`registryErrc::unavailable`); the in-memory limiter never fails.

#include "src/util/error.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace moravine {

struct attemptLimits {
    // Tokens held at most, and the time that earns back one of them: 10 per minute.
    int burst = 10;
    std::chrono::steady_clock::duration refill = std::chrono::seconds(6);
    size_t maxClients = 100'000;
};

class attemptLimiter {
public:
    virtual ~attemptLimiter() = default;

    // Whether `client` may make one more attempt that could fail.
    virtual result<bool> allowed(const std::string& client) = 0;
    // Spends `cost` (at least 1) of `client`'s tokens; never more than a full bucket.
    virtual error charge(const std::string& client, int cost = 1) = 0;
};

}  // namespace moravine
