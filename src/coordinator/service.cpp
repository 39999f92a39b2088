#include "src/coordinator/service.hpp"

#include "src/coordinator/memory_attempt_limiter.hpp"
#include "src/util/http/client_address.hpp"
#include "src/util/http/json_io.hpp"
#include "src/util/http/router.hpp"

#include <map>

namespace moravine {

namespace {

// 503 for a registry that is full or cannot reach its store, 400 or 404 (`refused`) for the
// registry's other words.
int failureStatus(const error& err, int refused) {
    return err.text() == busyText || err.text() == unavailableText ? 503 : refused;
}

void handleHealth(http::responseWriter& w) {
    http::writeJSON(w, 200, std::map<std::string, bool>{{"ok", true}});
}

void handleCreate(registry& transfers, http::responseWriter& w, http::request& r) {
    transferCreate body;
    if (!http::decodeJSON(w, r, body)) return;
    auto created = transfers.create(body.PeerID, body.Addresses, body.Name, body.Size, body.SHA256,
                                    body.Encoding, body.OriginalSize);
    if (!created) {
        http::writeJSONError(w, failureStatus(created.err(), 400), created.err().text());
        return;
    }
    http::writeJSON(w, 201, *created);
}

void handleClaim(registry& transfers, const coordinatorOptions& options, http::responseWriter& w,
                 http::request& r) {
    std::string code(r.pathValue("code"));
    // Only the length is checked here; the registry decides whether such a code exists.
    if (code.size() != 6) {
        http::writeJSONError(w, 400, "invalid code");
        return;
    }
    auto from = http::clientAddress(r, options.trustedProxy);
    // A request whose peer address cannot be read (never over TCP) is counted with the others
    // that have none, rather than let through unbounded.
    std::string client = from ? http::clientKey(*from) : std::string();
    auto allowed = options.claimFailures->allowed(client);
    if (!allowed) {
        http::writeJSONError(w, 503, allowed.err().text());
        return;
    }
    if (!*allowed) {
        http::writeJSONError(w, 429, "too many attempts");
        return;
    }
    auto claimed = transfers.claim(code);
    if (!claimed) {
        // Only a miss is charged: a code that exists but was claimed already gives a guesser
        // nothing, and receivers racing for one code should all hear the registry's words. A
        // store that failed decided nothing, so nothing is charged then either; a charge that
        // fails is lost (the store is gone, and the next claim answers 503).
        int status = failureStatus(claimed.err(), 404);
        if (status == 404 && claimed.err().text() != alreadyClaimedText)
            (void)options.claimFailures->charge(client);
        http::writeJSONError(w, status, claimed.err().text());
        return;
    }
    http::writeJSON(w, 200, *claimed);
}

void handleFinalize(registry& transfers, http::responseWriter& w, http::request& r) {
    transferFinalize body;
    if (!http::decodeJSON(w, r, body)) return;
    auto finalized =
        transfers.finalize(std::string(r.pathValue("code")), body.Capability, body.SHA256, body.Size);
    if (!finalized) {
        http::writeJSONError(w, failureStatus(finalized.err(), 400), finalized.err().text());
        return;
    }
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
    return options;
}

http::handler coordinatorHandler(registry& transfers, coordinatorOptions options) {
    if (!options.claimFailures) options.claimFailures = std::make_shared<memoryAttemptLimiter>();
    http::router routes;
    routes.handle("GET /health", [](http::responseWriter& w, http::request&) { handleHealth(w); });
    routes.handle("POST /v1/transfers",
                  [&transfers](http::responseWriter& w, http::request& r) { handleCreate(transfers, w, r); });
    routes.handle("POST /v1/transfers/{code}/claim",
                  [&transfers, options](http::responseWriter& w, http::request& r) {
                      handleClaim(transfers, options, w, r);
                  });
    routes.handle(
        "POST /v1/transfers/{code}/finalize",
        [&transfers](http::responseWriter& w, http::request& r) { handleFinalize(transfers, w, r); });
    if (options.site) routes.handle("GET /", options.site);
    return routes.toHandler();
}

}  // namespace moravine
