#pragma once
// A small HTTP/1.1 client for tests: whole requests on a fresh connection, or a raw TCP
// connection where the exact bytes matter (keep-alive, pipelining, malformed requests, slow
// clients). Every call has a time limit as a safety net, never as synchronisation.

#include "src/util/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moravine::testing {

struct httpReply {
    error err;  // transport failure or time-out; the fields below are then incomplete
    int status = 0;
    std::string reason;
    int version = 0;
    boost::beast::http::fields headers;
    std::string body;
    bool chunked = false;
    bool keepAlive = false;

    std::string header(std::string_view name) const;
    bool has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

class rawConnection {
public:
    // Connects to "host:port"; connected() tells whether it worked. A `source` address (such as
    // 127.0.0.2: all of 127/8 is loopback) lets one test act as several clients.
    explicit rawConnection(const std::string& address, const std::string& source = "");
    bool connected() const { return connected_; }

    error send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads one response, framed by its header; `head` for the reply to a HEAD request.
    httpReply readReply(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Sends `bytes` and reads one response at the same time, for servers that answer before they
    // have read the whole request. The send may fail once the server closes; that is not an error.
    httpReply sendWhileReading(std::string_view bytes,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads until `marker` has arrived (everything received so far is returned, and kept for
    // later reads); empty when it did not arrive within the limit.
    std::string readUntil(std::string_view marker,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads everything until the server closes. `closed` tells whether it did within the limit.
    std::string readUntilClose(bool& closed, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // True when the server sends nothing and keeps the connection open for `wait`.
    bool staysQuiet(std::chrono::milliseconds wait);
    // Closes our side.
    void close();

private:
    // Runs the io_context until `finished` or the limit; cancels what is still pending then.
    bool run(const bool& finished, std::chrono::milliseconds limit);

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_{ioc_};
    boost::beast::flat_buffer buffer_;
    bool connected_ = false;
};

// One request on a fresh connection: adds Host, and Content-Length when there is a body.
httpReply httpRequest(const std::string& address, std::string_view method, std::string_view target,
                      std::string_view body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace moravine::testing
