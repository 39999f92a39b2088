#include "src/agent/website_bridge.hpp"

#include "src/util/http/json_io.hpp"
#include "src/util/http/loopback_host.hpp"
#include "src/util/http/request.hpp"

namespace moravine {

namespace {

std::string withoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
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
