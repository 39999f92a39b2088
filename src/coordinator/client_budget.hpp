#pragma once
// A budget that one client spends at the coordinator (failed claims, creates, kilobytes of
// stored records), counted at every scope the client belongs to.
//
// A client is an IPv4 address or an IPv6 /64 (http::clientKey). A site is usually handed a /48
// and splits it into /56s and /64s, so a host that rotates through the /64s of its prefix
// would otherwise be thousands of clients. An IPv6 client therefore also spends from its /56,
// which holds `scopeWidening` times a client's budget, and from its /48, which holds that
// factor squared: every /64 of a /48 together get no more than 16 clients' worth, while a
// single /64 still gets its own full budget. A request is allowed while every one of its
// scopes has a token left; a charge is made at every scope.
//
// The buckets live in attemptLimiters made by a limiterFactory: in this process
// (memoryLimiters) or in Redis (redisLimiters in redis_attempt_limiter.hpp), shared by every
// relay. Thread-safety: as the limiters, any thread. Errors: the limiters' (a store that cannot
// be reached).

#include "src/coordinator/attempt_limiter.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moravine {

// Makes the limiter of one budget at one scope; `name` ("claim-failures:56") tells budgets
// and scopes apart where they share a store.
using limiterFactory = std::function<std::shared_ptr<attemptLimiter>(std::string_view name, attemptLimits)>;

// Limiters kept in this process.
limiterFactory memoryLimiters();

// How much more a /56 holds than a /64, and a /48 than a /56.
inline constexpr int scopeWidening = 4;

// The scopes of the client at `address`, narrowest first: {"203.0.113.7"}, or
// {"2001:db8:1:2::/64", "2001:db8:1::/56", "2001:db8:1::/48"}. A request whose address cannot
// be read (never over TCP) is one shared scope with all others that have none.
std::vector<std::string> clientScopes(const std::optional<boost::asio::ip::address>& address);

class clientBudget {
public:
    // `perClient` bounds one client; its /56 and /48 get the widened bounds.
    clientBudget(const limiterFactory& make, std::string_view name, attemptLimits perClient);

    // Whether every scope has a token left.
    result<bool> allowed(const std::vector<std::string>& scopes);
    // Spends `cost` tokens at every scope.
    error charge(const std::vector<std::string>& scopes, int cost = 1);
    // Empties every scope's bucket: each waits a whole bucket's refill.
    error drain(const std::vector<std::string>& scopes);

private:
    static constexpr size_t levels = 3;
    std::array<std::shared_ptr<attemptLimiter>, levels> limiters_;
    std::array<int, levels> bursts_{};
};

}  // namespace moravine
