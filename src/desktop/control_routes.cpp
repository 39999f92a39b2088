/*
 * Builds the handler that answers the control page's HTTP requests. A guard lambda wraps the
 * router, so the Host and Origin checks are passed before a route is looked up. The GET routes
 * answer in place from the page text or the controller, while the POST routes hand a controller
 * method to a detached thread. The routes and those threads share ownership of the controller,
 * which keeps it alive as long as one of them still needs it.
 */
#include "src/desktop/control_routes.hpp"

#include "src/desktop/control_page.hpp"
#include "src/http/loopback_host.hpp"
#include "src/http/request.hpp"
#include "src/http/router.hpp"
#include "src/json/json.hpp"

#include <functional>
#include <thread>

namespace moravine {

namespace {

void forbidden(http::responseWriter& w) {
    w.header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(403);
    w.write("Forbidden\n");
}

// The POST routes: the operation runs on a thread of its own; the page learns its outcome
// from the next status poll.
http::handler startsOperation(std::shared_ptr<desktopController> controller,
                              void (desktopController::*operation)()) {
    return [controller = std::move(controller), operation](http::responseWriter& w, http::request&) {
        // start can poll for over a minute and stop can wait for seconds, so neither may hold up
        // the response. The 202 says only that the operation was begun.
        std::thread([controller, operation] { ((*controller).*operation)(); }).detach();
        w.writeHeader(202);
    };
}

}  // namespace

bool isControlPageOrigin(std::string_view origin) {
    // Browsers write an origin's host in lowercase, so "LOCALHOST" never names the page.
    for (std::string_view own : controlPageOrigins)
        if (origin == own) return true;
    return false;
}

std::string statusDocument(const controllerSnapshot& snapshot, const controllerCacheStats& cache) {
    json::writer w;
    w.beginObject();
    // The document has no error field, so a cache that could not be measured shows as zero bytes
    // and zero files.
    w.member("cacheBytes", cache.err ? int64_t{0} : cache.bytes);
    w.member("cacheFiles", cache.err ? int64_t{0} : cache.files);
    w.member("message", snapshot.message);
    w.member("state", snapshot.state);
    w.endObject();
    return w.take() + "\n";
}

http::handler controlRoutes(std::shared_ptr<desktopController> controller) {
    http::router routes;
    routes.handle("GET /", [](http::responseWriter& w, http::request&) {
        w.header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
        w.write(controlPageHTML());
    });
    routes.handle("GET /status", [controller](http::responseWriter& w, http::request&) {
        const controllerSnapshot snapshot = controller->snapshot();
        const controllerCacheStats cache = controller->cacheStats();
        w.header().set(boost::beast::http::field::content_type, "application/json");
        w.write(statusDocument(snapshot, cache));
    });
    routes.handle("POST /run", startsOperation(controller, &desktopController::start));
    routes.handle("POST /stop", startsOperation(controller, &desktopController::stop));
    routes.handle("POST /clear-cache", startsOperation(controller, &desktopController::clearCache));

    return [routes = std::move(routes)](http::responseWriter& w, http::request& r) {
        if (!http::isLoopbackHost(r.host())) return forbidden(w);
        const std::string_view origin = r.header("Origin");
        // A POST with an empty Origin passes, as from a command-line client; "null" equals none of
        // the listed origins and gets 403.
        if (r.method() == "POST" && !origin.empty() && !isControlPageOrigin(origin)) return forbidden(w);
        routes(w, r);
    };
}

}  // namespace moravine
