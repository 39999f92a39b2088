/*
 * Bounds attempts at up to three nested scopes: the client, then its IPv6 /56 and /48, so moving
 * between addresses of one network still meets a shared limit. clientScopes lists the keys from
 * narrow to wide and the constructor builds the limiters in that order, so one index pairs a key
 * with its limiter. A shorter list, as for IPv4, uses only the first limiter.
 */
#include "src/coordinator/client_budget.hpp"

#include "src/coordinator/memory_attempt_limiter.hpp"
#include "src/http/client_address.hpp"

#include <algorithm>
#include <cstdint>

namespace moravine {

namespace {

namespace asio = boost::asio;

// "2001:db8:1::/48": the first `bytes` bytes of `address`.
std::string prefixKey(const asio::ip::address_v6& address, size_t bytes) {
    // The bytes past the prefix stay zero, so all addresses in one network give the same key; 7
    // bytes yield "/56".
    auto all = address.to_bytes();
    asio::ip::address_v6::bytes_type prefix{};
    std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(bytes), prefix.begin());
    return asio::ip::address_v6(prefix).to_string() + "/" + std::to_string(bytes * 8);
}

// `burst` times `times`, kept far from overflowing.
int wider(int burst, int times) {
    return static_cast<int>(std::min<int64_t>(int64_t{burst} * times, 1'000'000'000));
}

// The bounds of a scope `times` wider than one client: that many times the tokens, earned
// back that many times as fast.
attemptLimits widened(attemptLimits limits, int times) {
    // With `times` 4, a burst of 10 and a refill of 6 s become 40 and 1.5 s. The 1 ms floor keeps
    // the division from reaching zero.
    limits.burst = wider(limits.burst, times);
    limits.refill =
        std::max<std::chrono::steady_clock::duration>(limits.refill / times, std::chrono::milliseconds(1));
    return limits;
}

}  // namespace

limiterFactory memoryLimiters() {
    return
        [](std::string_view, attemptLimits limits) { return std::make_shared<memoryAttemptLimiter>(limits); };
}

std::vector<std::string> clientScopes(const std::optional<asio::ip::address>& address) {
    // Callers without an address share one key, and so one client's budget.
    if (!address) return {std::string()};
    std::string client = http::clientKey(*address);
    // IPv4, also when mapped into IPv6: one scope.
    if (address->is_v4() || address->to_v6().is_v4_mapped()) return {client};
    const auto v6 = address->to_v6();
    return {client, prefixKey(v6, 7), prefixKey(v6, 6)};
}

clientBudget::clientBudget(const limiterFactory& make, std::string_view name, attemptLimits perClient) {
    const std::string base(name);
    limiters_[0] = make(base + ":client", perClient);
    limiters_[1] = make(base + ":56", widened(perClient, scopeWidening));
    limiters_[2] = make(base + ":48", widened(perClient, scopeWidening * scopeWidening));
    bursts_[0] = perClient.burst;
    bursts_[1] = wider(perClient.burst, scopeWidening);
    bursts_[2] = wider(perClient.burst, scopeWidening * scopeWidening);
}

result<bool> clientBudget::allowed(const std::vector<std::string>& scopes) {
    for (size_t i = 0; i < std::min(levels, scopes.size()); ++i) {
        auto ok = limiters_[i]->allowed(scopes[i]);
        // The first refusal or store error ends the check; wider scopes are not asked.
        if (!ok || !*ok) return ok;
    }
    return true;
}

error clientBudget::charge(const std::vector<std::string>& scopes, int cost) {
    for (size_t i = 0; i < std::min(levels, scopes.size()); ++i)
        if (auto err = limiters_[i]->charge(scopes[i], cost)) return err;
    return {};
}

error clientBudget::drain(const std::vector<std::string>& scopes) {
    // Charges each level its own full burst, which empties the bucket whatever it held.
    for (size_t i = 0; i < std::min(levels, scopes.size()); ++i)
        if (auto err = limiters_[i]->charge(scopes[i], bursts_[i])) return err;
    return {};
}

}  // namespace moravine
