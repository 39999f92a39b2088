#pragma once
// Routes requests by method and path, in the manner of Go's ServeMux patterns:
//
//   "GET /health"                      one method, exact path (a GET route also answers HEAD)
//   "POST /v1/transfers/{code}/claim"  {name} matches one non-empty path segment
//   "/files/"                          a trailing slash matches the whole subtree
//   "/"                                every path, every method (a fallback)
//
// Among the routes that match a request, the most specific path wins (a literal segment
// beats a wildcard, an exact path beats a subtree), then a route with a method beats one
// without. A path that some route matches only for other methods gets a plain-text 405 with
// an "Allow" header; a path no route matches gets a plain-text 404.
//
// Register every route before serving; the router is then read-only and shared by all
// request threads.

#include "src/http/handler.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace moravine::http {

class router {
public:
    // Throws std::invalid_argument for a malformed pattern (a programming error).
    void handle(std::string_view pattern, handler h);
    void operator()(responseWriter& w, request& r) const;
    // A handler sharing this router's table.
    handler toHandler() const;

private:
    struct route {
        std::string method;                 // empty: any method
        std::vector<std::string> segments;  // literal text, or the name of a wildcard
        std::vector<bool> wildcard;
        bool subtree = false;
        handler h;
    };
    std::shared_ptr<std::vector<route>> routes_ = std::make_shared<std::vector<route>>();

    static bool matches(const route& rt, const std::vector<std::string>& segments);
    static bool moreSpecific(const route& a, const route& b);
};

// The plain-text replies of the router (and of anyone else who needs them).
void notFound(responseWriter& w);
void methodNotAllowed(responseWriter& w, std::string_view allow);

}  // namespace moravine::http
