#pragma once
// One parsed HTTP request as a handler sees it. The server builds it; the router adds the
// values of path wildcards. Used by the handler's thread only.

#include "src/sync/context.hpp"
#include "src/util/io.hpp"

#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moravine::http {

// Percent-decodes `text`; with `plusIsSpace` (query strings) '+' becomes a space. Fails on
// a '%' not followed by two hexadecimal digits.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace);

class request {
public:
    // `target` is the request-target as sent: origin form ("/a/b?x=1"), absolute form
    // ("http://host/a/b") or "*". Fails on a target of another form or with a bad escape.
    static result<request> make(std::string method, std::string_view target, int version,
                                boost::beast::http::fields headers);

    const std::string& method() const { return method_; }
    // The request-target as sent.
    const std::string& target() const { return target_; }
    // The path, percent-decoded.
    const std::string& path() const { return path_; }
    // The path as sent (escapes kept), for matching one segment at a time.
    const std::string& rawPath() const { return rawPath_; }
    const std::string& rawQuery() const { return rawQuery_; }
    // The first value of a query parameter; empty when absent. Malformed pairs are skipped.
    std::string query(std::string_view name) const;
    bool hasQuery(std::string_view name) const;
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    int version() const { return version_; }

    const boost::beast::http::fields& headers() const { return headers_; }
    // The first value of a header field; empty when absent.
    std::string_view header(std::string_view name) const;
    // The Host header (or the authority of an absolute-form target).
    const std::string& host() const { return host_; }
    // The declared body length: the Content-Length, 0 for a request without a body, nothing
    // for a chunked body.
    std::optional<uint64_t> contentLength() const { return contentLength_; }
    // The peer's address as "ip:port" ("[v6]:port").
    const std::string& remoteAddress() const { return remoteAddress_; }

    // The body, read as it arrives from the network and never held in memory as a whole.
    // A request that has not been given one reads as empty.
    byteReader& body() const;
    // Bounds the time the rest of the body may take, from now; reads after the deadline fail
    // (and the server's silence limit applies besides). Handlers that expect a small body set
    // it, so that no client can hold their request by sending the body a byte at a time.
    void limitBodyTime(std::chrono::steady_clock::duration limit) {
        bodyDeadline_ = std::chrono::steady_clock::now() + limit;
    }
    const std::optional<std::chrono::steady_clock::time_point>& bodyDeadline() const { return bodyDeadline_; }
    // Replaces the server's silence limit for this request's body: the time the body may go
    // without a byte arriving. Zero: none at all, for a body that may rightly pause (a user's
    // upload that waits on its own receiver); the body's deadline, if set, still applies.
    void setBodySilenceLimit(std::chrono::steady_clock::duration limit) { bodySilenceLimit_ = limit; }
    const std::optional<std::chrono::steady_clock::duration>& bodySilenceLimit() const {
        return bodySilenceLimit_;
    }
    // Ends when the handler returns, when the client goes away or when the server stops.
    // Never null: background() until the server sets one.
    const contextPtr& ctx() const { return ctx_; }

    // The value of a path wildcard ("{code}"), decoded; empty when the pattern has none.
    std::string_view pathValue(std::string_view name) const;
    void setPathValue(std::string name, std::string value);

    // Set by the server.
    void setBody(byteReader* body) { body_ = body; }
    void setContext(contextPtr ctx) { ctx_ = std::move(ctx); }
    void setRemoteAddress(std::string address) { remoteAddress_ = std::move(address); }
    void setContentLength(std::optional<uint64_t> length) { contentLength_ = length; }

private:
    request() = default;

    std::string method_;
    std::string target_;
    std::string path_;
    std::string rawPath_;
    std::string rawQuery_;
    std::string host_;
    int version_ = 11;
    boost::beast::http::fields headers_;
    std::optional<uint64_t> contentLength_ = 0;
    std::string remoteAddress_;
    byteReader* body_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> bodyDeadline_;
    std::optional<std::chrono::steady_clock::duration> bodySilenceLimit_;
    contextPtr ctx_ = context::background();
    std::vector<std::pair<std::string, std::string>> pathValues_;
};

}  // namespace moravine::http
