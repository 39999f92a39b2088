/*
 * Checks route patterns and their precedence through a running server, and the parsing of request
 * targets directly through request::make. The routing tests register handlers that answer with a
 * name and the wildcard values they received, so the body of a reply shows which route won and
 * what it captured. In the fixture, serve has to run before call, because it creates and starts
 * the server that call connects to.
 */
#include "src/http/router.hpp"
#include "src/http/request.hpp"
#include "src/http/server.hpp"
#include "tests/support/http_test_client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace moravine::http {
namespace {

using testing::httpReply;
using testing::httpRequest;

// The name is captured by copy because the handler outlives this call. Empty path values are
// skipped, so only what the matched pattern has filled in appears: /v1/transfers/123456/claim
// gives "claim code=123456".
handler echo(std::string name) {
    return [name](responseWriter& w, request& r) {
        std::string out = name;
        for (const char* key : {"code", "id", "rest"}) {
            if (!r.pathValue(key).empty())
                out += std::string(" ") + key + "=" + std::string(r.pathValue(key));
        }
        w.write(out);
    };
}

class routerTest : public ::testing::Test {
protected:
    void serve(const router& routes) {
        srv_ = std::make_unique<server>(routes.toHandler());
        ASSERT_FALSE(srv_->listen("127.0.0.1:0"));
        srv_->start();
    }
    httpReply call(std::string_view method, std::string_view target) {
        return httpRequest(srv_->address(), method, target);
    }
    // Null until serve has run. GoogleTest builds a new fixture for each test, so no server or
    // route carries over from one test to the next.
    std::unique_ptr<server> srv_;
};

TEST_F(routerTest, MethodsPathsAndWildcards) {
    router routes;
    routes.handle("GET /health", echo("health"));
    routes.handle("POST /v1/transfers", echo("create"));
    routes.handle("POST /v1/transfers/{code}/claim", echo("claim"));
    routes.handle("PUT /api/archive/{id}/entry", echo("entry"));
    routes.handle("GET /files/", echo("files"));
    serve(routes);

    struct caseT {
        const char* method;
        const char* target;
        int status;
        std::string body;
        // Empty where no Allow value may appear. A GET route also answers HEAD, so its list has to
        // be "GET, HEAD".
        std::string allow;
    };
    // Escapes must be decoded after the path is split: a%2Fb fills the single {code} segment with
    // a/b, while 1/2 is two segments and matches nothing. The slash at the end of "GET /files/"
    // makes that pattern cover the paths below it, but not /files itself.
    std::vector<caseT> cases = {
        {"GET", "/health", 200, "health", ""},
        {"GET", "/health?x=1", 200, "health", ""},
        {"POST", "/v1/transfers", 200, "create", ""},
        {"POST", "/v1/transfers/123456/claim", 200, "claim code=123456", ""},
        {"POST", "/v1/transfers/a%2Fb/claim", 200, "claim code=a/b", ""},
        {"POST", "/v1/transfers/%41bc/claim", 200, "claim code=Abc", ""},
        {"PUT", "/api/archive/xyz/entry?path=a", 200, "entry id=xyz", ""},
        {"GET", "/files/", 200, "files", ""},
        {"GET", "/files/a/b", 200, "files", ""},
        // Exact matching: no trailing-slash variants, no empty wildcard segments.
        {"GET", "/health/", 404, "404 page not found\n", ""},
        {"POST", "/v1/transfers/", 404, "404 page not found\n", ""},
        {"POST", "/v1/transfers//claim", 404, "404 page not found\n", ""},
        {"POST", "/v1/transfers/1/2/claim", 404, "404 page not found\n", ""},
        {"GET", "/files", 404, "404 page not found\n", ""},
        {"GET", "/v2/anything", 404, "404 page not found\n", ""},
        {"GET", "/HEALTH", 404, "404 page not found\n", ""},
        // Known paths, other methods.
        {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
        {"GET", "/v1/transfers", 405, "Method Not Allowed\n", "POST"},
        {"DELETE", "/v1/transfers/123456/claim", 405, "Method Not Allowed\n", "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        httpReply reply = call(c.method, c.target);
        ASSERT_FALSE(reply.err) << reply.err.text();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Allow"), c.allow);
        if (c.status >= 400) {
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(routerTest, GetRoutesAnswerHead) {
    router routes;
    routes.handle("GET /health", [](responseWriter& w, request& r) {
        // Reports the method as the client sent it: the GET route takes the request, yet the
        // handler sees HEAD. It writes a body as usual and leaves the dropping of it to the
        // server.
        w.header().set("X-Method", r.method());
        w.write("body that a HEAD must not get");
    });
    serve(routes);
    httpReply reply = call("HEAD", "/health");
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("X-Method"), "HEAD");
    EXPECT_EQ(reply.body, "");
}

TEST_F(routerTest, FallbackTakesWhatNoOtherRouteTakes) {
    router routes;
    routes.handle("GET /api/stats", echo("stats"));
    routes.handle("GET /api/session/{code}", echo("session"));
    // A pattern without a method takes them all, and its final slash covers the paths below, so
    // this one matches wherever no other route does.
    routes.handle("/", echo("fallback"));
    serve(routes);
    EXPECT_EQ(call("GET", "/api/stats").body, "stats");
    EXPECT_EQ(call("GET", "/api/session/42").body, "session code=42");
    // With a fallback there is no 405: the fallback takes the other methods.
    httpReply post = call("POST", "/api/stats");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, "fallback");
    EXPECT_EQ(call("DELETE", "/anything/else").body, "fallback");
    EXPECT_EQ(call("GET", "/").body, "fallback");
    // A target that is not a path reaches no route.
    EXPECT_EQ(call("OPTIONS", "*").status, 404);
}

TEST_F(routerTest, MoreSpecificPatternWins) {
    router routes;
    // Registered in an order that is not the order of precedence: with first match wins, /a/fixed
    // would reach this wildcard instead of the literal.
    routes.handle("GET /a/{id}", echo("wild"));
    routes.handle("GET /a/fixed", echo("literal"));
    routes.handle("/a/", echo("subtree"));
    routes.handle("POST /a/{id}", echo("post-wild"));
    serve(routes);
    EXPECT_EQ(call("GET", "/a/fixed").body, "literal");
    EXPECT_EQ(call("GET", "/a/other").body, "wild id=other");
    EXPECT_EQ(call("POST", "/a/other").body, "post-wild id=other");
    // Both patterns with {id} fit this path but not the method PUT, so the subtree without a
    // method gets it.
    EXPECT_EQ(call("PUT", "/a/other").body, "subtree");
    EXPECT_EQ(call("GET", "/a/x/y").body, "subtree");
}

TEST(Router, MalformedPatternsAreRefused) {
    // A method and a path starting with a slash are not enough: braces must enclose a name and
    // fill a whole segment, and a segment may not be empty. The error has to come at registration,
    // before any request is served.
    for (const char* bad :
         {"", "GET", "GET health", " /x", "GET /a/{}", "GET /a/{b", "GET /a//b", "GET /a/b{c}"}) {
        SCOPED_TRACE(bad);
        router routes;
        EXPECT_THROW(routes.handle(bad, echo("x")), std::invalid_argument);
    }
}

TEST(Request, QueryValues) {
    // The first of several values wins, so raw is 1. A plus sign becomes a blank and %21 an
    // exclamation mark. A pair with a bad escape or a semicolon is dropped whole: semi=1;x=2 goes
    // up to the &, which leaves x=3 as the only x.
    auto made = request::make("GET", "/p?raw=1&raw=2&name=a+b%21&empty=&flag&bad=%zz&semi=1;x=2&x=3", 11, {});
    ASSERT_TRUE(made);
    const request& r = *made;
    EXPECT_EQ(r.path(), "/p");
    EXPECT_EQ(r.query("raw"), "1");
    EXPECT_EQ(r.query("name"), "a b!");
    EXPECT_TRUE(r.hasQuery("empty"));
    EXPECT_EQ(r.query("empty"), "");
    EXPECT_TRUE(r.hasQuery("flag"));
    EXPECT_FALSE(r.hasQuery("bad"));
    EXPECT_FALSE(r.hasQuery("semi"));
    EXPECT_EQ(r.query("x"), "3");
    EXPECT_FALSE(r.hasQuery("missing"));
}

TEST(Request, TargetForms) {
    struct caseT {
        const char* target;
        bool ok;
        const char* path;
        const char* host;
    };
    boost::beast::http::fields headers;
    // Used when the target names no host. A target in absolute form brings its own, port included,
    // and that one wins.
    headers.set("Host", "from-header");
    // An absolute target without a path means /, and its scheme is matched whatever its case. A %
    // needs two hex digits after it, or the whole target is refused.
    for (const auto& c : std::vector<caseT>{
             {"/a%20b/c", true, "/a b/c", "from-header"},
             {"http://example.com:8/x?y=1", true, "/x", "example.com:8"},
             {"HTTP://example.com", true, "/", "example.com"},
             {"*", true, "*", "from-header"},
             {"", false, "", ""},
             {"relative", false, "", ""},
             {"/%", false, "", ""},
             {"/%4", false, "", ""},
             {"/%g0", false, "", ""},
         }) {
        SCOPED_TRACE(c.target);
        auto made = request::make("GET", c.target, 11, headers);
        ASSERT_EQ(bool(made), c.ok);
        // A refused target yields no request, so there is nothing to look into.
        if (!c.ok) continue;
        EXPECT_EQ(made->path(), c.path);
        EXPECT_EQ(made->host(), c.host);
    }
}

}  // namespace
}  // namespace moravine::http
