#pragma once
// The attempt limiter inside one process (attempt_limiter.hpp), kept in the generic cell rate
// form: one "theoretical arrival time" per client instead of a token count and a timestamp. A
// client whose bucket has filled up again is forgotten, so memory follows the clients that
// failed recently, and an index ordered by refill time drops them in O(log n).

#include "src/coordinator/attempt_limiter.hpp"

#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace moravine {

class memoryAttemptLimiter final : public attemptLimiter {
public:
    using clock = std::function<std::chrono::steady_clock::time_point()>;

    // `now` is replaceable for tests; by default the steady clock.
    explicit memoryAttemptLimiter(attemptLimits limits = {}, clock now = {});

    result<bool> allowed(const std::string& client) override;
    error charge(const std::string& client, int cost = 1) override;
    // Clients currently tracked (those whose bucket is not full).
    size_t trackedClients() const;

private:
    using timePoint = std::chrono::steady_clock::time_point;
    // Forgets clients whose bucket is full again. Requires mu_.
    void forgetRefilledLocked(timePoint now);
    // The key under which `client` is counted. Requires mu_.
    const std::string& keyLocked(const std::string& client) const;

    attemptLimits limits_;
    clock now_;
    mutable std::mutex mu_;
    // Per client: the time at which its bucket is full again. The bucket holds
    // burst - (full - now) / refill failures.
    std::unordered_map<std::string, timePoint> full_;
    std::set<std::pair<timePoint, std::string>> byFull_;
};

}  // namespace moravine
