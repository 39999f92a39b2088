#pragma once
// An HTTP/1.1 server for handlers written in a blocking style.
//
// Sockets live on an io_context: accepting, and reading each request's header under the
// read-header time limit, happen there asynchronously, so idle and slow clients cost no
// thread. Once a header is complete the request runs on a thread of its own; its body reader
// and response writer post each socket operation to the io_context and wait for it, so a
// handler can stream bodies of any size, or wait for minutes on other work, without holding
// the network thread. Keep-alive is supported; the read-header limit also bounds the wait
// for the next request on a kept-alive connection. No other time limit exists.
//
// Bounds: at most `maxConnections` open connections (further clients wait in the listen
// backlog), hence at most that many request threads; headers up to `maxHeaderBytes`.
// Malformed requests get a plain 400 (431 for an oversized header) and the connection closes.
//
// Thread-safety: listen, serve and start are called by the owner, once each; shutdown may be
// called from any thread, also while serve runs, and more than once.

#include "src/util/context.hpp"
#include "src/util/error.hpp"
#include "src/util/http/handler.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace moravine::http {

struct serverOptions {
    // Time allowed for a request's header to arrive, counted from the moment the server starts
    // waiting for it (after accepting, or after the previous response). Zero: no limit.
    std::chrono::steady_clock::duration readHeaderTimeout{};
    std::size_t maxConnections = 1024;
    std::size_t maxHeaderBytes = 1 << 20;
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
