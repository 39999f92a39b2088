#pragma once
// One accepted HTTP connection of the server (internal to src/http): its lifecycle. The
// request body is read by requestBodyReader, the response written by connectionWriter.
//
// Per request, in order:
//   1. on the io_context: read the header under the read-header time limit (on a kept-alive
//      connection, first wait for the request's first byte under the idle limit);
//   2. on a thread of its own: run the handler with a blocking body reader and response
//      writer, each of which posts its socket operation to the connection's strand and waits;
//      once the body has been read, a background read watches for the client going away
//      and then cancels the request's context;
//   3. finish the response (last chunk or buffered body), drain a small unread body;
//   4. back on the io_context: read the next header, or close (lingering, so that a client
//      still sending does not get a reset that destroys the response it has not read yet).
// With inline handlers, step 2 reads the body into memory on the io_context (under the
// server's size and time limits), runs the handler there with a writer that collects the
// response, and writes it asynchronously; step 3 has nothing left to do.
// One timer serves every wait of the connection (header, idle, body silence, response
// writes, lingering); each arming supersedes the last.

#include "p2p/blocking/bridge.hpp"
#include "src/http/handler.hpp"
#include "src/http/request.hpp"
#include "src/http/server.hpp"
#include "src/sync/context.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace moravine::http::detail {

// What a connection needs from its server. Every call is thread-safe.
class connectionOwner {
public:
    virtual const handler& requestHandler() const = 0;
    virtual const serverOptions& options() const = 0;
    // The parent of every request's context; cancelled by shutdown.
    virtual const contextPtr& baseContext() const = 0;
    // Registers a request thread about to start; false when the server is stopping.
    virtual bool handlerStarting() = 0;
    virtual void handlerFinished() = 0;
    // Runs `work` on one of the server's handler threads (serverOptions::handlerThreads), then
    // counts the handler as finished; the caller registered it with handlerStarting.
    virtual void runOnHandlerThread(std::function<void()> work) = 0;
    // The connection object is going away.
    virtual void connectionGone(const void* connection) = 0;
    // Takes `bytes` from the budget of inline bodies (serverOptions::inlineBodyBudget); false,
    // taking nothing, when they do not fit. Always true without a budget.
    virtual bool reserveBodyBytes(size_t bytes) = 0;
    virtual void releaseBodyBytes(size_t bytes) = 0;

protected:
    ~connectionOwner() = default;
};

class connection : public std::enable_shared_from_this<connection> {
public:
    using tcp = boost::asio::ip::tcp;

    // The socket's executor must be a strand: every operation of the connection runs on it.
    // The owner outlives every connection: the server's shutdown waits for them all.
    connection(connectionOwner& owner, tcp::socket socket);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Starts reading the first request. Any thread.
    void start();
    // Closes the socket at once; every pending and later operation fails. Any thread.
    void abort();

private:
    friend class requestBodyReader;
    friend class connectionWriter;
    using errorCode = boost::system::error_code;

    // io side (on the strand)
    void readHeader();
    // After a response: waits for the next request's first byte under the idle limit.
    void awaitNextRequest();
    void onHeader(errorCode ec);
    // Closes the connection when `limit` passes before disarmTimer or the next arming.
    void armTimer(std::chrono::steady_clock::duration limit);
    void disarmTimer();
    // The silence limit (the server's, or `silence` where a request set its own; zero: none),
    // shortened to what is left before `deadline`.
    std::chrono::steady_clock::duration silenceLimit(
        const std::optional<std::chrono::steady_clock::time_point>& deadline,
        const std::optional<std::chrono::steady_clock::duration>& silence = std::nullopt) const;
    // Inline handlers (on the strand).
    void startInlineRequest(request req);
    void readInlineBody();
    // Charges the inline body's memory beyond the allowance to the server's budget; false when
    // it does not fit. Gives the whole charge back when the body has been emptied.
    bool chargeInlineBody();
    // Empties the inline body and gives its memory back (any thread that owns the body).
    void releaseInlineBody();
    void runInline();
    // Runs the handler over the in-memory body; any thread while the strand waits for it.
    // Whether it completed, and whether the connection may carry another request.
    std::pair<bool, bool> callInlineHandler(request req);
    void writeInlineResponse(bool completed, bool keepAlive);
    void replyAndClose(std::string_view statusLine, std::string_view body);
    void startRequest();
    void startBackgroundRead();
    void onBackgroundRead(errorCode ec, size_t n);
    void requestDone(bool keepAlive);
    void nextOrClose(bool keepAlive);
    void lingeringClose();
    void lingerRead();
    void closeNow();
    // Reads body bytes into data[filled, size) until at least one arrived and no more are
    // waiting; calls done(ec, bytes placed in total).
    template <class Done>
    void readBodySome(uint8_t* data, size_t size, Done done, size_t filled = 0);

    // request thread side
    void runRequest(request req);
    // Runs the handler, catching what it throws; false when it threw.
    bool callHandler(responseWriter& w, request& req);
    // Posts `start(done)` to the strand and waits for `done(ec, n)` (through bridge_).
    template <class Start>
    std::pair<errorCode, size_t> blocking(Start start);
    // Writes all of `buffers` to the socket and waits.
    std::pair<errorCode, size_t> writeBlocking(const std::vector<boost::asio::const_buffer>& buffers);
    // Reads body bytes into `buffer` (readBodySome) under the silence limit `limit`, and waits.
    std::pair<errorCode, size_t> readBodyBlocking(std::span<uint8_t> buffer,
                                                  std::chrono::steady_clock::duration limit);
    // The whole body has been parsed.
    bool bodyComplete() const { return parser_->is_done(); }
    // Starts watching for the client going away, now that it owes no more bytes.
    void watchForDisconnect();

    connectionOwner& owner_;
    tcp::socket socket_;
    boost::asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
    std::string remoteAddress_;

    // How the request thread waits for its one outstanding operation on the strand.
    p2p::blockingBridge bridge_;

    // Strand state.
    uint64_t timerArmings_ = 0;    // counts armings, so a superseded timer does not fire
    bool requestRunning_ = false;  // a request thread owns the parser
    bool backgroundReading_ = false;
    std::optional<bool> afterBackgroundRead_;  // requestDone waiting for the background read
    bool peerGone_ = false;
    contextPtr requestCtx_;
    std::shared_ptr<std::array<char, 16384>> lingerBuffer_;

    // Inline request state (strand only).
    std::optional<request> inlineRequest_;
    std::string inlineBody_;        // grows as body bytes arrive, up to the inline body limit
    size_t inlineBodyCharged_ = 0;  // of the budget of inline bodies
    std::optional<std::chrono::steady_clock::time_point> inlineDeadline_;
    std::string inlineResponse_;
};

// "127.0.0.1:8080", "[::1]:8080".
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace moravine::http::detail
