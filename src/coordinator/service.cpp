#include "src/coordinator/service.hpp"

#include "src/util/http/json_io.hpp"
#include "src/util/http/router.hpp"

#include <map>

namespace moravine {

namespace {

void handleHealth(http::responseWriter& w) {
    http::writeJSON(w, 200, std::map<std::string, bool>{{"ok", true}});
}

void handleCreate(registry& transfers, http::responseWriter& w, http::request& r) {
    transferCreate body;
    if (!http::decodeJSON(w, r, body)) return;
    auto created = transfers.create(body.PeerID, body.Addresses, body.Name, body.Size, body.SHA256,
                                    body.Encoding, body.OriginalSize);
    if (!created) {
        http::writeJSONError(w, 400, created.err().text());
        return;
    }
    http::writeJSON(w, 201, *created);
}

void handleClaim(registry& transfers, http::responseWriter& w, http::request& r) {
    std::string code(r.pathValue("code"));
    // Only the length is checked here; the registry decides whether such a code exists.
    if (code.size() != 6) {
        http::writeJSONError(w, 400, "invalid code");
        return;
    }
    auto claimed = transfers.claim(code);
    if (!claimed) {
        http::writeJSONError(w, 404, claimed.err().text());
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
        http::writeJSONError(w, 400, finalized.err().text());
        return;
    }
    http::writeJSON(w, 200, *finalized);
}

}  // namespace

http::handler coordinatorHandler(registry& transfers) {
    http::router routes;
    routes.handle("GET /health", [](http::responseWriter& w, http::request&) { handleHealth(w); });
    routes.handle("POST /v1/transfers",
                  [&transfers](http::responseWriter& w, http::request& r) { handleCreate(transfers, w, r); });
    routes.handle("POST /v1/transfers/{code}/claim",
                  [&transfers](http::responseWriter& w, http::request& r) { handleClaim(transfers, w, r); });
    routes.handle(
        "POST /v1/transfers/{code}/finalize",
        [&transfers](http::responseWriter& w, http::request& r) { handleFinalize(transfers, w, r); });
    return routes.toHandler();
}

}  // namespace moravine
