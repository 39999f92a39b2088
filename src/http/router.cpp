/*
 * Keeps a table of parsed route patterns and hands each request to the most specific route that
 * matches. Registration cuts a pattern into segments; a request path is cut the same way and
 * compared with every route in turn. If no route takes the request, the reply depends on whether
 * the path matched under another method. Copies of a router share one table and no lock guards it,
 * so registration must be over before requests arrive.
 */
#include "src/http/router.hpp"

#include "src/http/request.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace moravine::http {

namespace {

// The decoded segments of a path that starts with "/": "/a/b" -> {a, b}, "/" -> {""}.
bool splitPath(std::string_view rawPath, std::vector<std::string>& out) {
    // Splitting comes before decoding, so an escaped slash stays inside its segment instead of
    // making two. One segment that fails to decode fails the whole path.
    if (rawPath.empty() || rawPath.front() != '/') return false;
    rawPath.remove_prefix(1);
    for (;;) {
        size_t slash = rawPath.find('/');
        auto segment = unescape(rawPath.substr(0, slash), false);
        if (!segment) return false;
        out.push_back(std::move(*segment));
        if (slash == std::string_view::npos) return true;
        rawPath.remove_prefix(slash + 1);
    }
}

void plainText(responseWriter& w, int status, std::string_view body) {
    w.header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(body);
}

}  // namespace

void notFound(responseWriter& w) {
    plainText(w, 404, "404 page not found\n");
}

void methodNotAllowed(responseWriter& w, std::string_view allow) {
    w.header().set(boost::beast::http::field::allow, allow);
    plainText(w, 405, "Method Not Allowed\n");
}

void router::handle(std::string_view pattern, handler h) {
    // The route is built apart and appended last, so a pattern that throws leaves the table
    // unchanged. "GET /v1/{id}/" becomes method GET, segments "v1" and "id", wildcard flags false
    // and true, and subtree set.
    route rt;
    rt.h = std::move(h);
    size_t space = pattern.find(' ');
    if (space != std::string_view::npos) {
        rt.method = std::string(pattern.substr(0, space));
        pattern.remove_prefix(space + 1);
        if (rt.method.empty()) throw std::invalid_argument("empty method in route pattern");
    }
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("route path must start with /");
    pattern.remove_prefix(1);
    if (pattern.empty()) {
        rt.subtree = true;
    } else {
        if (pattern.back() == '/') {
            rt.subtree = true;
            pattern.remove_suffix(1);
        }
        for (;;) {
            size_t slash = pattern.find('/');
            std::string_view seg = pattern.substr(0, slash);
            bool wild = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
            if (wild) seg = seg.substr(1, seg.size() - 2);
            // Catches "{}", whose name is empty, a doubled slash, and a brace anywhere in a
            // literal segment, such as "a{b}".
            if (seg.empty() || (!wild && seg.find_first_of("{}") != std::string_view::npos)) {
                throw std::invalid_argument("malformed route pattern segment");
            }
            rt.segments.emplace_back(seg);
            rt.wildcard.push_back(wild);
            if (slash == std::string_view::npos) break;
            pattern.remove_prefix(slash + 1);
        }
    }
    routes_->push_back(std::move(rt));
}

bool router::matches(const route& rt, const std::vector<std::string>& segments) {
    if (rt.subtree ? segments.size() <= rt.segments.size() : segments.size() != rt.segments.size()) {
        // A subtree route needs at least one more segment ("/files/" matches "/files/", whose
        // last segment is empty); the root route has no segments and matches every path.
        if (!(rt.subtree && rt.segments.empty())) return false;
    }
    // The length check above guarantees that segments has an entry for each index used here.
    for (size_t i = 0; i < rt.segments.size(); ++i) {
        if (rt.wildcard[i] ? segments[i].empty() : segments[i] != rt.segments[i]) return false;
    }
    return true;
}

// Both routes already match the same path, so only their shape is compared, from the left: for
// "/a/b", "/a/{x}" beats "/{y}/b" at the first segment. A full tie returns false, which leaves the
// route registered first in place.
bool router::moreSpecific(const route& a, const route& b) {
    size_t common = std::min(a.segments.size(), b.segments.size());
    for (size_t i = 0; i < common; ++i) {
        if (a.wildcard[i] != b.wildcard[i]) return !a.wildcard[i];
    }
    if (a.subtree != b.subtree) return !a.subtree;
    if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
    return !a.method.empty() && b.method.empty();
}

void router::operator()(responseWriter& w, request& r) const {
    std::vector<std::string> segments;
    if (!splitPath(r.rawPath(), segments)) {
        notFound(w);
        return;
    }
    const route* best = nullptr;
    // A set, so the Allow header lists each method once and in sorted order.
    std::set<std::string> allowed;
    for (const route& rt : *routes_) {
        if (!matches(rt, segments)) continue;
        bool methodOk =
            rt.method.empty() || rt.method == r.method() || (rt.method == "GET" && r.method() == "HEAD");
        if (!methodOk) {
            allowed.insert(rt.method);
            if (rt.method == "GET") allowed.insert("HEAD");
            continue;
        }
        if (best == nullptr || moreSpecific(rt, *best)) best = &rt;
    }
    // A fallback route without a method also lands here, so with "/" registered that way no
    // request gets a 405.
    if (best != nullptr) {
        for (size_t i = 0; i < best->segments.size(); ++i) {
            if (best->wildcard[i]) r.setPathValue(best->segments[i], segments[i]);
        }
        best->h(w, r);
        return;
    }
    if (allowed.empty()) {
        notFound(w);
        return;
    }
    std::string allow;
    for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    methodNotAllowed(w, allow);
}

// The copy holds the shared table, so the handler may outlive this router.
handler router::toHandler() const {
    router copy = *this;
    return [copy](responseWriter& w, request& r) { copy(w, r); };
}

}  // namespace moravine::http
