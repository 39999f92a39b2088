#pragma once
// Bounds how often one client may fail at something, such as claiming a code that does not
// exist: a token bucket per client, kept in the generic cell rate form (one "theoretical
// arrival time" per client instead of a token count and a timestamp).
//
// A client starts with `burst` failures in hand and earns one more every `refill`, up to
// `burst`. Only failures are charged: allowed() asks, charge() spends. A client whose bucket
// has filled up again is forgotten, so memory follows the clients that failed recently, and an
// index ordered by refill time drops them in O(log n). At most `maxClients` are tracked; past
// that, clients not yet tracked share one bucket, so a flood of fresh addresses gains no more
// than one client's budget.
//
// Thread-safety: every call may come from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace moravine {

struct attemptLimits {
    // Failures allowed at once, and the time that earns back one of them: 10 per minute.
    int burst = 10;
    std::chrono::steady_clock::duration refill = std::chrono::seconds(6);
    size_t maxClients = 100'000;
};

class attemptLimiter {
public:
    using clock = std::function<std::chrono::steady_clock::time_point()>;

    // `now` is replaceable for tests; by default the steady clock.
    explicit attemptLimiter(attemptLimits limits = {}, clock now = {});

    // Whether `client` may make one more attempt that could fail.
    bool allowed(const std::string& client);
    // Spends one of `client`'s failures.
    void charge(const std::string& client);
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
