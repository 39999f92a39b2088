#pragma once
// An HTTP/1.1 server, for handlers written in a blocking style or for handlers that never block.
//
// Sockets live on an io_context: accepting, and reading each request's header under the
// read-header time limit, happen there asynchronously, so idle and slow clients cost no
// thread. Once a header is complete:
//   - by default the request runs on a thread of its own; its body reader and response writer
//     post each socket operation to the io_context and wait for it, so a handler can stream
//     bodies of any size, or wait for minutes on other work, without holding the network
//     thread;
//   - with `inlineHandlers`, the server first reads the body into memory (at most
//     `inlineBodyLimit` bytes, within `inlineBodyTimeout`), then runs the handler on the
//     network thread and writes its buffered response asynchronously. A connection then costs
//     memory only, never a thread; the handler must not block (no disk, no network, no waits).
//     With `handlerThreads` as well, the buffered handler runs on one of that many worker
//     threads instead, for handlers that wait briefly on something else (a database round
//     trip); reading and writing stay on the io_context, so slow clients still hold no thread.
// Keep-alive is supported.
//
// Bounds, so that no client can take the server for itself:
//   - at most `maxConnections` open connections (further clients wait in the listen backlog),
//     and at most `maxConnectionsPerClient` from one client (an IPv4 address or an IPv6 /64;
//     the connections past it are closed at once);
//   - a header must arrive within `readHeaderTimeout`, up to `maxHeaderBytes`;
//   - a body may go no longer than `silenceTimeout` without a byte, however long it takes
//     in all (an upload may last hours); a handler may bound the whole body's time as well
//     (request::limitBodyTime, which decodeJSON uses), or set its own silence limit, none
//     included (request::setBodySilenceLimit); an inline response must likewise keep
//     moving out;
//   - a kept-alive connection waits at most `idleTimeout` for the next request to begin;
//   - with inline handlers and `inlineBodyBudget`, the bodies being read by all connections
//     together hold at most that many bytes beyond `inlineBodyAllowance` each: a body that
//     would need more gets 503 and its connection closes. Small bodies never wait for the
//     budget, so clients that hold large bodies cannot shut the small ones out.
// Malformed requests get a plain 400 (431 for an oversized header) and the connection closes.
//
// Thread-safety: listen, serve and start are called by the owner, once each; shutdown may be
// called from any thread, also while serve runs, and more than once.

#include "src/http/handler.hpp"
#include "src/sync/context.hpp"
#include "src/util/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace moravine::http {

struct serverOptions {
    // Time allowed for a request's header to arrive, counted from the moment the server starts
    // waiting for it (after accepting, or once the next request's first byte is in). Zero: no
    // limit.
    std::chrono::steady_clock::duration readHeaderTimeout{};
    // Time a kept-alive connection waits for the first byte of its next request. Zero: the
    // read-header limit bounds that wait instead.
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
    // Time a request body may go without a byte arriving (and an inline response without a
    // byte leaving). Zero: no limit.
    std::chrono::steady_clock::duration silenceTimeout = std::chrono::seconds(30);
    std::size_t maxConnections = 1024;
    // Connections from one client; addresses in `uncappedClients` (a trusted reverse proxy,
    // which carries many clients) are exempt.
    std::size_t maxConnectionsPerClient = 256;
    std::vector<boost::asio::ip::address> uncappedClients;
    std::size_t maxHeaderBytes = 1 << 20;

    // Run handlers on the network thread once the body is in memory (see above).
    bool inlineHandlers = false;
    // With `inlineHandlers`: the number of worker threads that run the buffered handlers in
    // place of the network thread; 0 keeps them on the network thread.
    std::size_t handlerThreads = 0;
    // The most of a body read for an inline handler; a longer body reads as failing after
    // these bytes, and the connection closes after the response. One byte past a JSON body
    // limit lets the JSON reader tell a value that ends at the limit from a longer one.
    std::size_t inlineBodyLimit = (std::size_t{1} << 20) + 1;
    // Time the whole body of an inline request may take, counted from the end of its header.
    std::chrono::steady_clock::duration inlineBodyTimeout = std::chrono::seconds(30);
    // Bytes that the inline bodies of all connections may hold together, beyond the first
    // `inlineBodyAllowance` of each. Zero: no budget; each body is bounded by
    // `inlineBodyLimit` alone.
    std::size_t inlineBodyBudget = 0;
    std::size_t inlineBodyAllowance = 16384;
};

class server {
public:
    explicit server(handler h, serverOptions options = {});
    // Shuts down.
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Binds "host:port" ("[v6]:port"; an empty host means every interface; port 0 picks a
    // free port) and starts listening.
    error listen(std::string_view address);
    // The bound address, "127.0.0.1:43817"; empty before listen.
    std::string address() const;
    // Serves on the calling thread until shutdown; returns closedError() then, or the error
    // that stopped it.
    error serve();
    error listenAndServe(std::string_view address);
    // Serves on a background thread; shutdown ends it.
    void start();
    // Stops accepting, cancels every request's context, closes every connection and waits
    // until every handler has returned (handlers are expected to notice the cancelled
    // context or the failing socket).
    void shutdown();

    // "http: Server closed", returned by serve after shutdown.
    static const error& closedError();

    class impl;

private:
    std::shared_ptr<impl> impl_;
};

}  // namespace moravine::http
