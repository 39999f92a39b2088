#pragma once
// The coordinator's HTTP routes over one registry:
//   GET  /health                          {"ok":true}
//   POST /v1/transfers                    create (201 and the record)
//   POST /v1/transfers/{code}/claim       claim once (200 and the record, capability included)
//   POST /v1/transfers/{code}/finalize    record the final digest and size
// Failures are {"error": text} with the registry's own words; a full registry, or one whose
// shared store cannot be reached, answers 503 (the relay beside it keeps relaying).
//
// Anyone may create and guess, so each client (an IPv4 address or an IPv6 /64, with its /56
// and /48 counted as well: client_budget.hpp) spends from budgets, and a client out of one gets
// 429 until it earns tokens back:
//   - failed attempts: a claim of a code that does not exist, and a finalize of a code that does
//     not exist or with a wrong capability. Six digits are quickly guessed, and whoever claims
//     first takes the file; a finalize says nothing more than a claim would, so both answer
//     every miss alike (a finalize 400 "code not found or expired", whether the code exists or
//     not) and spend the same budget. Misses of all clients together spend a global budget as
//     well; while that is out, a miss empties its client's buckets at every scope, so a guesser
//     with many addresses gets one guess per scope and refill, while a right code from a client
//     that has not failed is still answered. Successful claims cost nothing;
//   - creates, each of which costs a token, and the kilobytes of the records a client has
//     stored, earned back over a record's lifetime: no client holds more than its share of the
//     registry, so a full registry ("coordinator is busy") takes many clients.

// Over the memory registry the handlers never block (no disk, no network; the registry's lock is
// held for O(log n)), so the server may run them on its I/O thread; over a registry in Redis
// each waits for round trips, so the server runs them on handler threads. The registry must
// outlive the handler; requests may run concurrently.

#include "src/coordinator/attempt_limiter.hpp"
#include "src/coordinator/client_budget.hpp"
#include "src/coordinator/coordinator_counters.hpp"
#include "src/coordinator/registry.hpp"
#include "src/http/handler.hpp"
#include "src/http/server.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>

namespace moravine {

// The budgets of one client (narrowest scope; see client_budget.hpp for the wider ones).
struct coordinatorLimits {
    // Failed claims and finalizes: 10 at once, one more every 6 s.
    attemptLimits claimFailures{10, std::chrono::seconds(6), 100'000};
    // Failed claims and finalizes of all clients together: 600 at once, 10 a second.
    attemptLimits allClaimFailures{600, std::chrono::milliseconds(100), 1};
    // Creates: 60 at once, one more a second.
    attemptLimits creates{60, std::chrono::seconds(1), 100'000};
    // Kilobytes of created records (a record of a few addresses costs 1): 512 at once, earned
    // back over a record's 30-minute life, so a client holds at most about 1 MiB of live records
    // (1/256 of the memory registry's bytes, about 1/200 of its records).
    attemptLimits createKiB{512, std::chrono::milliseconds(3516), 100'000};
};

// Bounds for `perMinute` events a minute, that many at once.
attemptLimits perMinute(int64_t perMinute);
// Bounds that let a client hold `kib` kilobytes of live records: half at once, half earned back
// over a record's lifetime.
attemptLimits recordShare(int64_t kib);

struct coordinatorOptions {
    // Makes the limiters that keep the budgets; memoryLimiters() when empty.
    limiterFactory budgets;
    coordinatorLimits limits;
    // The reverse proxy whose "X-Forwarded-For" names the client (see client_address.hpp).
    std::optional<boost::asio::ip::address> trustedProxy;
    // Answers every GET (and HEAD) whose path no route above takes: a website served beside
    // the API (relay --site-root). Unset: such requests get 404 or 405 as any unknown path.
    // It runs inline like the others, so it must not block.
    http::handler site;
    // Where the routes count what they answer (relay --metrics); unset: nobody reads them.
    std::shared_ptr<coordinatorCounters> counters;
};

http::handler coordinatorHandler(registry& transfers, coordinatorOptions options = {});

// How long the coordinator waits for a request's header.
inline constexpr std::chrono::seconds coordinatorReadHeaderTimeout{10};
// A kept-alive connection is closed after 30 s without a request.
inline constexpr std::chrono::seconds coordinatorIdleTimeout{30};
// Far more than any sender or receiver opens at once.
inline constexpr size_t coordinatorMaxConnectionsPerClient = 64;
// A request header: a client's is a few hundred bytes, and each of thousands of connections
// may hold this much.
inline constexpr size_t coordinatorMaxHeaderBytes = 32 * 1024;
// Bodies in flight of all connections together beyond their first 16 KiB each (a create or
// finalize body is well below that): 64 connections sending bodies of the largest size at once.
inline constexpr size_t coordinatorBodyBudget = size_t{64} << 20;

// Handler threads for a registry in Redis: each holds one store connection while it waits for a
// round trip (well under a millisecond on a local network), so 16 keep a relay's share of
// Redis busy at tens of thousands of requests per second.
inline constexpr size_t coordinatorStoreHandlerThreads = 16;

// The server settings for these handlers: bodies and responses are buffered, so a connection
// costs memory (a few KiB), never a thread; the handlers run on the network thread, or with
// `handlerThreads` on that many threads of their own; a body must keep arriving (no 30 s
// silence) and be complete, at most 1 MiB, within 30 s of its header; the header limits,
// body budget and idle limit above; at most `maxConnections` in all.
http::serverOptions coordinatorServerOptions(size_t maxConnections, size_t handlerThreads = 0);

}  // namespace moravine
