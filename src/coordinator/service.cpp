#include "src/coordinator/service.hpp"

#include "src/coordinator/request_tally.hpp"
#include "src/http/client_address.hpp"
#include "src/http/json_io.hpp"
#include "src/http/router.hpp"

#include <algorithm>
#include <map>

namespace moravine {

namespace {

// 503 for a registry that is full or cannot reach its store, 400 or 404 (`refused`) for the
// registry's other words.
int failureStatus(const error& err, int refused) {
    return err.code() == registryErrc::busy || err.code() == registryErrc::unavailable ? 503 : refused;
}

// Counts a registry or store failure by its kind; other failures are the client's.
void countFailure(coordinatorCounters& counters, const error& err) {
    if (err.code() == registryErrc::unavailable) bump(counters.registryUnavailable);
    if (err.code() == registryErrc::busy) bump(counters.registryBusy);
}

// What an attempt that could fail tries; only refused claims are counted.
enum class attemptKind { claim, finalize };

void handleHealth(http::responseWriter& w) {
    http::writeJSON(w, 200, std::map<std::string, bool>{{"ok", true}});
}

// The budgets of one coordinator, shared by its routes.
struct guards {
    guards(const limiterFactory& make, const coordinatorLimits& limits,
           std::optional<boost::asio::ip::address> proxy, std::shared_ptr<coordinatorCounters> counted)
        : claimFailures(make, "claim-failures", limits.claimFailures),
          allClaimFailures(make("all-claim-failures", limits.allClaimFailures)),
          creates(make, "creates", limits.creates),
          createKiB(make, "create-kib", limits.createKiB),
          trustedProxy(std::move(proxy)),
          counters(counted ? std::move(counted) : std::make_shared<coordinatorCounters>()) {}

    std::vector<std::string> scopesOf(const http::request& r) const {
        return clientScopes(http::clientAddress(r, trustedProxy));
    }

    // Counts a failed attempt of the client at `scopes`. A charge that fails is lost (the store
    // is gone, and the next request answers 503).
    void chargeFailure(const std::vector<std::string>& scopes) {
        auto calm = allClaimFailures->allowed(allClients);
        (void)allClaimFailures->charge(allClients);
        if (calm && *calm) {
            (void)claimFailures.charge(scopes);
        } else {
            (void)claimFailures.drain(scopes);
        }
    }

    // Whether the client at `scopes` may make an attempt that could fail; false when it has
    // been answered already.
    bool admitAttempt(const std::vector<std::string>& scopes, attemptKind kind, http::responseWriter& w) {
        auto allowed = claimFailures.allowed(scopes);
        if (!allowed) {
            countFailure(*counters, allowed.err());
            http::writeJSONError(w, 503, allowed.err().text());
            return false;
        }
        if (!*allowed) {
            if (kind == attemptKind::claim) bump(counters->claimsRefused);
            http::writeJSONError(w, 429, "too many attempts");
            return false;
        }
        return true;
    }

    // The one key of the global budget; no client's scope looks like it.
    inline static const std::string allClients = "all";

    clientBudget claimFailures;
    std::shared_ptr<attemptLimiter> allClaimFailures;
    clientBudget creates;
    clientBudget createKiB;
    std::optional<boost::asio::ip::address> trustedProxy;
    std::shared_ptr<coordinatorCounters> counters;
};

void handleCreate(registry& transfers, guards& g, http::responseWriter& w, http::request& r) {
    transferCreate body;
    if (!http::decodeJSON(w, r, body)) return;
    const auto scopes = g.scopesOf(r);
    auto allowed = g.creates.allowed(scopes);
    if (allowed && *allowed) allowed = g.createKiB.allowed(scopes);
    if (!allowed) {
        countFailure(*g.counters, allowed.err());
        http::writeJSONError(w, 503, allowed.err().text());
        return;
    }
    if (!*allowed) {
        http::writeJSONError(w, 429, "too many transfers");
        return;
    }
    (void)g.creates.charge(scopes);
    auto created = transfers.create(body.PeerID, body.Addresses, body.Name, body.Size, body.SHA256,
                                    body.Encoding, body.OriginalSize);
    if (!created) {
        countFailure(*g.counters, created.err());
        http::writeJSONError(w, failureStatus(created.err(), 400), created.err().text());
        return;
    }
    (void)g.createKiB.charge(scopes, static_cast<int>((transferBytes(*created) + 1023) / 1024));
    bump(g.counters->created);
    http::writeJSON(w, 201, *created);
}

void handleClaim(registry& transfers, guards& g, http::responseWriter& w, http::request& r) {
    std::string code(r.pathValue("code"));
    // Only the length is checked here; the registry decides whether such a code exists.
    if (code.size() != 6) {
        http::writeJSONError(w, 400, "invalid code");
        return;
    }
    const auto scopes = g.scopesOf(r);
    if (!g.admitAttempt(scopes, attemptKind::claim, w)) return;
    auto claimed = transfers.claim(code);
    if (!claimed) {
        // Only a miss is charged: a code that exists but was claimed already gives a guesser
        // nothing, and receivers racing for one code should all hear the registry's words. A
        // store that failed decided nothing, so nothing is charged then either.
        int status = failureStatus(claimed.err(), 404);
        countFailure(*g.counters, claimed.err());
        if (status == 404 && claimed.err().code() != registryErrc::alreadyClaimed) {
            g.chargeFailure(scopes);
            bump(g.counters->claimMisses);
        }
        http::writeJSONError(w, status, claimed.err().text());
        return;
    }
    bump(g.counters->claimed);
    http::writeJSON(w, 200, *claimed);
}

void handleFinalize(registry& transfers, guards& g, http::responseWriter& w, http::request& r) {
    transferFinalize body;
    if (!http::decodeJSON(w, r, body)) return;
    const auto scopes = g.scopesOf(r);
    if (!g.admitAttempt(scopes, attemptKind::finalize, w)) return;
    auto finalized =
        transfers.finalize(std::string(r.pathValue("code")), body.Capability, body.SHA256, body.Size);
    if (!finalized) {
        const error& err = finalized.err();
        // A wrong capability reads as no such code: otherwise the answer would tell which codes
        // are live. The rightful sender holds the capability and never sees this.
        if (err.code() == registryErrc::notFound || err.code() == registryErrc::invalidCapability) {
            g.chargeFailure(scopes);
            http::writeJSONError(w, 400, error(registryErrc::notFound).text());
            return;
        }
        countFailure(*g.counters, err);
        http::writeJSONError(w, failureStatus(err, 400), err.text());
        return;
    }
    bump(g.counters->finalized);
    http::writeJSON(w, 200, *finalized);
}

}  // namespace

http::serverOptions coordinatorServerOptions(size_t maxConnections, size_t handlerThreads) {
    http::serverOptions options;
    options.readHeaderTimeout = coordinatorReadHeaderTimeout;
    options.idleTimeout = coordinatorIdleTimeout;
    options.inlineHandlers = true;
    options.handlerThreads = handlerThreads;
    options.inlineBodyLimit = http::maxJSONBodyBytes + 1;
    options.inlineBodyTimeout = http::maxJSONBodyTime;
    options.maxConnections = maxConnections;
    options.maxConnectionsPerClient = coordinatorMaxConnectionsPerClient;
    options.maxHeaderBytes = coordinatorMaxHeaderBytes;
    options.inlineBodyBudget = coordinatorBodyBudget;
    return options;
}

attemptLimits perMinute(int64_t perMinute) {
    perMinute = std::max<int64_t>(1, perMinute);
    attemptLimits limits;
    limits.burst = static_cast<int>(std::min<int64_t>(perMinute, 1'000'000'000));
    limits.refill = std::max<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)) / perMinute,
        std::chrono::milliseconds(1));
    return limits;
}

attemptLimits recordShare(int64_t kib) {
    const int64_t half = std::max<int64_t>(1, kib / 2);
    attemptLimits limits;
    limits.burst = static_cast<int>(std::min<int64_t>(half, 1'000'000'000));
    limits.refill = std::max<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(transferLifetime) / half,
        std::chrono::milliseconds(1));
    return limits;
}

http::handler coordinatorHandler(registry& transfers, coordinatorOptions options) {
    auto g = std::make_shared<guards>(options.budgets ? options.budgets : memoryLimiters(), options.limits,
                                      options.trustedProxy, options.counters);
    http::router routes;
    routes.handle("GET /health", tallyAs(coordinatorRoute::health,
                                         [](http::responseWriter& w, http::request&) { handleHealth(w); }));
    routes.handle("POST /v1/transfers", tallyAs(coordinatorRoute::create,
                                                [&transfers, g](http::responseWriter& w, http::request& r) {
                                                    handleCreate(transfers, *g, w, r);
                                                }));
    routes.handle(
        "POST /v1/transfers/{code}/claim",
        tallyAs(coordinatorRoute::claim, [&transfers, g](http::responseWriter& w, http::request& r) {
            handleClaim(transfers, *g, w, r);
        }));
    routes.handle(
        "POST /v1/transfers/{code}/finalize",
        tallyAs(coordinatorRoute::finalize, [&transfers, g](http::responseWriter& w, http::request& r) {
            handleFinalize(transfers, *g, w, r);
        }));
    if (options.site) routes.handle("GET /", tallyAs(coordinatorRoute::site, options.site));
    return tallyRequests(routes.toHandler(), g->counters);
}

}  // namespace moravine
