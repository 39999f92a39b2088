#pragma once
// The coordinator's HTTP routes over one registry:
//   GET  /health                          {"ok":true}
//   POST /v1/transfers                    create (201 and the record)
//   POST /v1/transfers/{code}/claim       claim once (200 and the record, capability included)
//   POST /v1/transfers/{code}/finalize    record the final digest and size
// Failures are {"error": text} with the registry's own words; a full registry, or one whose
// shared store cannot be reached, answers 503 (the relay beside it keeps relaying).
//
// Codes are six digits, so whoever may guess freely finds live codes (and, by claiming first,
// takes the file). Claims of codes that do not exist are therefore bounded per client
// (clientKey: an IPv4 address or an IPv6 /64): a client out of failures gets 429
// {"error":"too many attempts"} until it earns one back. Successful claims and creates cost
// nothing.
//
// Over the memory registry the handlers never block (no disk, no network; the registry's lock is
// held for O(log n)), so the server may run them on its I/O thread; over a registry in Redis
// each waits for round trips, so the server runs them on handler threads. The registry must
// outlive the handler; requests may run concurrently.

#include "src/coordinator/attempt_limiter.hpp"
#include "src/coordinator/registry.hpp"
#include "src/util/http/handler.hpp"
#include "src/util/http/server.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>

namespace moravine {

struct coordinatorOptions {
    // Counts failed claims per client; a fresh memoryAttemptLimiter with the default bounds when
    // null.
    std::shared_ptr<attemptLimiter> claimFailures;
    // The reverse proxy whose "X-Forwarded-For" names the client (see client_address.hpp).
    std::optional<boost::asio::ip::address> trustedProxy;
    // Answers every GET (and HEAD) whose path no route above takes: a website served beside
    // the API (relay --site-root). Unset: such requests get 404 or 405 as any unknown path.
    // It runs inline like the others, so it must not block.
    http::handler site;
};

http::handler coordinatorHandler(registry& transfers, coordinatorOptions options = {});

// How long the coordinator waits for a request's header.
inline constexpr std::chrono::seconds coordinatorReadHeaderTimeout{10};
// A kept-alive connection is closed after 30 s without a request.
inline constexpr std::chrono::seconds coordinatorIdleTimeout{30};
// Far more than any sender or receiver opens at once.
inline constexpr size_t coordinatorMaxConnectionsPerClient = 64;

// Handler threads for a registry in Redis: each holds one store connection while it waits for a
// round trip (well under a millisecond on a local network), so 16 keep a relay's share of
// Redis busy at tens of thousands of requests per second.
inline constexpr size_t coordinatorStoreHandlerThreads = 16;

// The server settings for these handlers: bodies and responses are buffered, so a connection
// costs memory (a few KiB), never a thread; the handlers run on the network thread, or with
// `handlerThreads` on that many threads of their own; a body must keep arriving (no 30 s
// silence) and be complete, at most 1 MiB, within 30 s of its header; the header limit and
// idle limit above; at most `maxConnections` in all.
http::serverOptions coordinatorServerOptions(size_t maxConnections, size_t handlerThreads = 0);

}  // namespace moravine
