#include "src/agent/website_bridge.hpp"

#include "src/util/http/json_io.hpp"
#include "src/util/http/request.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

namespace moravine {

namespace {

std::string withoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

bool isPort(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isAgentHost(std::string_view host, std::string_view listenAddress) {
    if (!host.empty() && host == listenAddress) return true;
    std::string_view name = host;
    std::string_view rest;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        rest = host.substr(close + 1);
        if (name != "::1") return false;
    } else {
        size_t colon = host.find(':');
        if (colon != std::string_view::npos) {
            name = host.substr(0, colon);
            rest = host.substr(colon);
        }
        if (name != "127.0.0.1" && !boost::algorithm::iequals(name, "localhost")) return false;
    }
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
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
