#pragma once
// The HTTP client side: a POST whose reply goes to the caller's reader, and a plain GET for
// readiness probes. The coordinator client (src/coordinator/client.hpp) is built on post.
//
// HTTPS is verified against the system's trusted roots (loaded once per process, on the first
// secure request) with the host name checked. The client sets no time limit of its own: the
// context bounds connecting, sending and reading, and its end closes the socket at once.
// Transport failures read like "Post \"<url>\": <cause>", with the cause (the context's own
// error after a cancellation or deadline) kept reachable through error::cause().
//
// Thread-safety: any number of calls may run at once, each blocking its caller's thread; the
// only shared state is the TLS context with the system's roots, read-only once loaded.

#include "src/sync/context.hpp"
#include "src/util/error.hpp"
#include "src/util/io.hpp"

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

// What the caller does with a reply of any status: its error is returned as it is.
using replyReader = std::function<error(int status, std::string_view reason, byteReader& body)>;

// Posts `body` with the given content type and hands the reply to `onReply`.
error post(const contextPtr& ctx, std::string_view rawURL, std::string_view contentType, std::string body,
           const replyReader& onReply, const clientOptions& options = {});

// Reads at most `limit` bytes of a body; a read error ends it quietly.
std::string readUpTo(byteReader& body, size_t limit);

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

}  // namespace moravine::http
