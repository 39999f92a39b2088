#pragma once
// The HTTP client side: postJSON, the one call senders and receivers make to the coordinator,
// and a plain GET for readiness probes.
//
// postJSON posts `value` as JSON and fills `out` from a 2xx reply. Any other status becomes an
// error carrying the server's own words when the reply is {"error": "..."} with a non-empty
// text, else "coordinator returned <code> <reason>". HTTPS is verified against the system's
// trusted roots with the host name checked. The client sets no time limit of its own: the
// context bounds connecting, sending and reading, and its end closes the socket at once.
// Transport failures read like "Post \"<url>\": <cause>", with the cause (the context's own
// error after a cancellation or deadline) kept reachable through error::cause().
//
// Thread-safety: no shared state; any number of calls may run at once, each blocking its
// caller's thread.

#include "src/util/context.hpp"
#include "src/util/error.hpp"
#include "src/util/io.hpp"
#include "src/util/json.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace moravine::http {

// The parts of an http or https URL that a request needs.
struct url {
    std::string scheme;      // "http" or "https", lower case
    std::string host;        // without brackets for IPv6
    uint16_t port = 0;       // the explicit port, or the scheme's default
    std::string target;      // path and query, at least "/"
    std::string hostHeader;  // host, with ":port" when the port was given explicitly
};

// Fails with "parse \"<text>\": <reason>" for text that is not a URL, and with
// "<operation> \"<text>\": unsupported protocol scheme ..." / "... no Host in request URL" for a
// URL a request cannot be made to.
result<url> parseURL(std::string_view text, std::string_view operation = "Post");

struct clientOptions {
    // PEM certificates to trust instead of the system's roots. For tests only.
    std::string trustedCertificatesPEM;
};

// The untyped exchange under postJSON: posts `body` with the given content type, then hands
// a 2xx reply's body to `onSuccess`, whose error is returned as it is.
error postBody(const contextPtr& ctx, std::string_view rawURL, std::string_view contentType, std::string body,
               const std::function<error(byteReader&)>& onSuccess, const clientOptions& options = {});

struct getReply {
    int status = 0;
    std::string reason;
    std::string body;  // at most the requested number of bytes
};

// A GET under the context (use context::withTimeout for a time limit): any HTTP answer is a
// success, whatever its status; only the first `maxBodyBytes` of the body are read. Transport
// failures read like "Get \"<url>\": <cause>".
result<getReply> get(const contextPtr& ctx, std::string_view rawURL, size_t maxBodyBytes = size_t{1} << 20,
                     const clientOptions& options = {});

template <class In, class Out>
error postJSON(const contextPtr& ctx, std::string_view rawURL, const In& value, Out& out,
               const clientOptions& options = {}) {
    std::string body = json::encode(value);
    body.push_back('\n');
    return postBody(
        ctx, rawURL, "application/json", std::move(body),
        [&out](byteReader& reply) { return json::decode(reply, size_t{1} << 20, out); }, options);
}

}  // namespace moravine::http
