#include "src/coordinator/memory_attempt_limiter.hpp"

#include <algorithm>

namespace moravine {

namespace {

// The shared key of clients that arrive while the table is full; no address looks like it.
const std::string overflowKey = "overflow";

}  // namespace

memoryAttemptLimiter::memoryAttemptLimiter(attemptLimits limits, clock now)
    : limits_(limits), now_(now ? std::move(now) : clock([] { return std::chrono::steady_clock::now(); })) {
    if (limits_.burst < 1) limits_.burst = 1;
    if (limits_.maxClients < 1) limits_.maxClients = 1;
}

void memoryAttemptLimiter::forgetRefilledLocked(timePoint now) {
    while (!byFull_.empty() && byFull_.begin()->first <= now) {
        full_.erase(byFull_.begin()->second);
        byFull_.erase(byFull_.begin());
    }
}

const std::string& memoryAttemptLimiter::keyLocked(const std::string& client) const {
    if (full_.contains(client) || full_.size() < limits_.maxClients) return client;
    return overflowKey;
}

result<bool> memoryAttemptLimiter::allowed(const std::string& client) {
    auto now = now_();
    std::lock_guard lock(mu_);
    forgetRefilledLocked(now);
    auto it = full_.find(keyLocked(client));
    if (it == full_.end()) return true;
    // One more failure fits while the bucket would be full again within burst - 1 refills.
    return it->second - now <= limits_.refill * (limits_.burst - 1);
}

error memoryAttemptLimiter::charge(const std::string& client, int cost) {
    auto now = now_();
    std::lock_guard lock(mu_);
    forgetRefilledLocked(now);
    const std::string& key = keyLocked(client);
    auto it = full_.find(key);
    timePoint from = now;
    if (it != full_.end()) {
        from = std::max(from, it->second);
        byFull_.erase({it->second, key});
    }
    // Charging a client that is already out only pushes its refill further back by `cost`
    // steps, never more than a full bucket's worth, so an attacker who keeps trying waits no
    // longer than `burst` refills after stopping.
    const int steps = std::clamp(cost, 1, limits_.burst);
    timePoint full = std::min(from + limits_.refill * steps, now + limits_.refill * limits_.burst);
    std::string stored = key;
    full_[stored] = full;
    byFull_.emplace(full, std::move(stored));
    return {};
}

size_t memoryAttemptLimiter::trackedClients() const {
    std::lock_guard lock(mu_);
    return full_.size();
}

}  // namespace moravine
