#pragma once
// How a response goes on the wire, decided without I/O: which body framing its status, method,
// version and declared length call for, which header fields that sets, and the bytes of the
// status line, the header block and each chunk head (RFC 9112 sections 4, 6 and 7.1). The
// connection's writer holds the socket and asks this unit what to send.

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace moravine::http {

enum class bodyFraming {
    none,       // no body may follow (HEAD, 1xx, 204, 304)
    length,     // Content-Length bytes follow
    chunked,    // Transfer-Encoding: chunked, ended by a last chunk
    untilClose  // an HTTP/1.0 client without a length: the body ends when the connection closes
};

// What the writer knows when the header is about to go out.
struct responseShape {
    int status = 200;
    bool isHead = false;
    int version = 11;  // 10 or 11
    // The Content-Length the handler set, when it parsed as a number.
    std::optional<uint64_t> declared;
    // The handler has returned, so the body bytes held back are the whole body.
    bool final = false;
    size_t heldBytes = 0;
    // The connection closes after this response (the client asked, or the body is unread).
    bool closeAfter = false;
};

struct framingPlan {
    bodyFraming framing = bodyFraming::none;
    // The length announced on the wire (framing length).
    std::optional<uint64_t> length;
    // The connection closes after this response.
    bool closeAfter = false;
    // Set when the plan fills in a Content-Length the handler did not declare.
    bool fillLength = false;
};

// Whether a response with `status` may carry a body.
bool bodyAllowed(int status);
// A Content-Length value as digits only; nothing for an empty, signed or overlong value.
std::optional<uint64_t> parseContentLength(std::string_view text);
// The framing a response of `shape` goes out with.
framingPlan planFraming(const responseShape& shape);
// Sets the fields the plan calls for in `header`: Content-Length when filled in,
// Transfer-Encoding for chunks (dropping any the handler set), Connection: close, and Date
// (`date`) unless the handler set one.
void applyFraming(boost::beast::http::fields& header, const framingPlan& plan, std::string_view date);
// "HTTP/1.1 200 OK\r\n", the fields with line breaks in names and values turned into spaces
// (so a value cannot start a field of its own), and the empty line.
std::string responseHead(int version, int status, const boost::beast::http::fields& header);
// "1a2b\r\n": the head of a chunk of `size` bytes.
std::string chunkHead(size_t size);
// `when` in the format of RFC 9110 section 5.6.7 ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::time_t when);

}  // namespace moravine::http
