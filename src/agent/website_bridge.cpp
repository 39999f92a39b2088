#include "src/agent/website_bridge.hpp"

#include "src/http/json_io.hpp"
#include "src/http/loopback_host.hpp"
#include "src/http/request.hpp"

namespace moravine {

namespace {

std::string withoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// Browsers say where a request comes from (Fetch Metadata, sent to loopback addresses as to
// any trustworthy one). Another site's page that sends a request without an Origin made it
// without asking anyone: an image, a script, a style sheet, a frame. Refused on every route;
// the one such request a user makes on purpose is following a link at the top level (the
// website's own download link), which browsers send without an Origin.
bool isUnaskedCrossSiteRequest(const http::request& r) {
    const std::string_view site = r.header("Sec-Fetch-Site");
    if (site.empty() || site == "same-origin" || site == "none") return false;
    const bool topLevelLink = r.method() == "GET" && r.header("Sec-Fetch-Mode") == "navigate" &&
                              r.header("Sec-Fetch-Dest") == "document";
    return !topLevelLink;
}

}  // namespace

bool isAgentHost(std::string_view host, std::string_view listenAddress) {
    return (!host.empty() && host == listenAddress) || http::isLoopbackHost(host);
}

http::handler websiteBridge(http::handler next, std::string allowedOrigin, std::string listenAddress) {
    allowedOrigin = withoutTrailingSlashes(allowedOrigin);
    return [next = std::move(next), allowedOrigin = std::move(allowedOrigin),
            listenAddress = std::move(listenAddress)](http::responseWriter& w, http::request& r) {
        const std::string host = r.host();
        if (!isAgentHost(host, listenAddress)) {
            http::writeJSONError(w, 403, std::string(originNotAllowed));
            return;
        }
        const std::string origin = withoutTrailingSlashes(r.header("Origin"));
        const std::string self = "http://" + host;
        if (!origin.empty() && origin != allowedOrigin && origin != self) {
            http::writeJSONError(w, 403, std::string(originNotAllowed));
            return;
        }
        if (origin.empty() && isUnaskedCrossSiteRequest(r)) {
            http::writeJSONError(w, 403, std::string(originNotAllowed));
            return;
        }
        if (!origin.empty()) {
            auto& h = w.header();
            h.set("Access-Control-Allow-Origin", origin);
            h.set("Vary", "Origin");
            h.set("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
            h.set("Access-Control-Allow-Headers", "Content-Type, Range");
            h.set("Access-Control-Expose-Headers", "Content-Length, Content-Range, X-Moravine-Route");
            if (r.header("Access-Control-Request-Private-Network") == "true") {
                h.set("Access-Control-Allow-Private-Network", "true");
            }
        }
        if (r.method() == "OPTIONS") {
            w.writeHeader(204);
            return;
        }
        next(w, r);
    };
}

}  // namespace moravine
