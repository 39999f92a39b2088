#include "src/http/connection.hpp"

#include "src/http/connection_writer.hpp"
#include "src/http/request_body_reader.hpp"

#include <openssl/crypto.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <thread>
#include <vector>

namespace moravine::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// An unread request body up to this size is read and dropped after the handler returns, so
// the connection can serve the next request; a larger one closes the connection instead.
constexpr uint64_t maxDrainBytes = 256 * 1024;

// Free space kept in the read buffer while a body arrives: the parser's reads take 64 KiB at
// most, and never more than the free space. Inline bodies are read 16 KiB at a time anyway, and
// every connection keeps its buffer, so there the room stays at that.
size_t bodyReadRoom(const serverOptions& options) {
    return options.inlineHandlers ? 16 * 1024 : 64 * 1024;
}
// How long a closing connection keeps reading (and dropping) what the client still sends,
// so that our response is not destroyed by a reset before the client has read it.
constexpr auto lingerTime = std::chrono::seconds(1);

bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    std::string host = address.to_string();
    if (address.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(endpoint.port());
}

connection::connection(connectionOwner& owner, tcp::socket socket)
    : owner_(owner),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      buffer_(owner.options().maxHeaderBytes + bodyReadRoom(owner.options())),
      bridge_(socket_.get_executor()) {
    boost::system::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) remoteAddress_ = formatEndpoint(remote);
}

connection::~connection() {
    releaseInlineBody();
    owner_.connectionGone(this);
}

void connection::start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
}

void connection::abort() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void connection::armTimer(std::chrono::steady_clock::duration limit) {
    uint64_t arming = ++timerArmings_;
    if (limit.count() <= 0) {
        timer_.cancel();
        return;
    }
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), arming](errorCode ec) {
        if (!ec && self->timerArmings_ == arming) self->closeNow();
    });
}

void connection::disarmTimer() {
    ++timerArmings_;
    timer_.cancel();
}

std::chrono::steady_clock::duration connection::silenceLimit(
    const std::optional<std::chrono::steady_clock::time_point>& deadline,
    const std::optional<std::chrono::steady_clock::duration>& silence) const {
    auto limit = silence.value_or(owner_.options().silenceTimeout);
    if (!deadline) return limit;
    // At least a moment, so that a deadline just passed still ends the wait.
    auto left = std::max<std::chrono::steady_clock::duration>(*deadline - std::chrono::steady_clock::now(),
                                                              std::chrono::milliseconds(1));
    return limit.count() > 0 ? std::min(limit, left) : left;
}

void connection::readHeader() {
    if (!socket_.is_open()) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(owner_.options().maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    // Bodies stream through the handler, or for inline handlers stop at the inline limit, so
    // the parser itself needs none.
    parser_->body_limit(boost::none);
    armTimer(owner_.options().readHeaderTimeout);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](errorCode ec, size_t) { self->onHeader(ec); });
}

void connection::awaitNextRequest() {
    // An idle connection of an inline server keeps no read buffer: many of them would
    // otherwise each hold what their largest request needed.
    if (owner_.options().inlineHandlers && buffer_.size() == 0) buffer_.shrink_to_fit();
    auto idle = owner_.options().idleTimeout;
    // Pipelined bytes are here already: the header limit alone applies.
    if (idle.count() <= 0 || buffer_.size() > 0) {
        readHeader();
        return;
    }
    armTimer(idle);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](errorCode ec) {
        if (ec) {
            self->closeNow();
            return;
        }
        self->readHeader();
    });
}

void connection::onHeader(errorCode ec) {
    disarmTimer();
    if (ec) {
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
            replyAndClose("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        } else if (isParseError(ec)) {
            replyAndClose("400 Bad Request", "400 Bad Request");
        } else {
            closeNow();
        }
        return;
    }
    if (owner_.baseContext()->isDone()) {
        closeNow();
        return;
    }
    auto& msg = parser_->get();
    unsigned version = msg.version();
    // Any HTTP/1.x is served; versions above 1.1 are answered as 1.1 (RFC 9110 section 6.2).
    if (version < 10 || version > 19) {
        replyAndClose("505 HTTP Version Not Supported", "505 HTTP Version Not Supported");
        return;
    }
    size_t hosts = msg.count(bhttp::field::host);
    if ((version >= 11 && hosts == 0) || hosts > 1) {
        replyAndClose("400 Bad Request", "400 Bad Request: missing or repeated Host header");
        return;
    }
    startRequest();
}

void connection::replyAndClose(std::string_view statusLine, std::string_view body) {
    auto text = std::make_shared<std::string>("HTTP/1.1 ");
    *text += statusLine;
    *text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    *text += body;
    asio::async_write(socket_, asio::buffer(*text), [self = shared_from_this(), text](errorCode ec, size_t) {
        if (ec) {
            self->closeNow();
        } else {
            self->lingeringClose();
        }
    });
}

void connection::startRequest() {
    auto& msg = parser_->get();
    auto made = request::make(std::string(msg.method_string()), msg.target(),
                              static_cast<int>(std::min(msg.version(), 11u)),
                              bhttp::fields(static_cast<const bhttp::fields&>(msg)));
    if (!made) {
        replyAndClose("400 Bad Request", "400 Bad Request: " + made.err().text());
        return;
    }
    request req = std::move(made).value();
    req.setRemoteAddress(remoteAddress_);
    req.setContentLength(parser_->chunked() ? std::nullopt
                                            : std::optional<uint64_t>(parser_->content_length().value_or(0)));
    if (owner_.options().inlineHandlers) {
        startInlineRequest(std::move(req));
        return;
    }
    if (!owner_.handlerStarting()) {
        closeNow();
        return;
    }
    requestRunning_ = true;
    requestCtx_ = context::withCancel(owner_.baseContext());
    req.setContext(requestCtx_);
    try {
        std::thread([self = shared_from_this(), req = std::move(req)]() mutable {
            connectionOwner& owner = self->owner_;
            self->runRequest(std::move(req));
            // The connection must be released before the server may consider the request over.
            self.reset();
            // Handlers use OpenSSL (random codes, digests); release this thread's OpenSSL state
            // now, so nothing of it outlives a server that shut down once its handlers finished.
            OPENSSL_thread_stop();
            owner.handlerFinished();
        }).detach();
    } catch (const std::system_error&) {
        // No thread for this request (the system is out of them): refuse it.
        requestRunning_ = false;
        requestCtx_.reset();
        owner_.handlerFinished();
        replyAndClose("503 Service Unavailable", "503 Service Unavailable");
    }
}

void connection::runRequest(request req) {
    auto& msg = parser_->get();
    bool expectContinue = msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
    bool wantsClose = !parser_->keep_alive() || msg.version() < 11;
    requestBodyReader body(*this, expectContinue, req);
    connectionWriter w(*this, req, body);
    if (wantsClose) w.closeAfter();
    req.setBody(&body);
    if (body.done()) watchForDisconnect();

    bool completed = callHandler(w, req);
    req.ctx()->cancel();
    bool keepAlive = false;
    if (completed) {
        w.finish();
        keepAlive = w.keepAlive() && body.drain(maxDrainBytes);
    }
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), keepAlive] { self->requestDone(keepAlive); });
}

bool connection::callHandler(responseWriter& w, request& req) {
    try {
        owner_.requestHandler()(w, req);
        return true;
    } catch (...) {
        // A handler that throws leaves its response unfinished; the client sees the
        // connection close, as with any other cut response.
        return false;
    }
}

void connection::startInlineRequest(request req) {
    auto& msg = parser_->get();
    inlineRequest_.emplace(std::move(req));
    inlineBody_.clear();
    auto limit = owner_.options().inlineBodyTimeout;
    inlineDeadline_.reset();
    if (limit.count() > 0) inlineDeadline_ = std::chrono::steady_clock::now() + limit;
    bool expectContinue = msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
    if (!expectContinue || parser_->is_done()) {
        readInlineBody();
        return;
    }
    // The client waits for this before sending the body (RFC 9110 section 10.1.1).
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    armTimer(silenceLimit(inlineDeadline_));
    asio::async_write(socket_, asio::buffer(interim.data(), interim.size()),
                      [self = shared_from_this()](errorCode ec, size_t) {
                          self->disarmTimer();
                          if (ec) {
                              self->closeNow();
                              return;
                          }
                          self->readInlineBody();
                      });
}

void connection::readInlineBody() {
    const size_t limit = owner_.options().inlineBodyLimit;
    if (parser_->is_done() || inlineBody_.size() >= limit) {
        runInline();
        return;
    }
    if (inlineDeadline_ && std::chrono::steady_clock::now() >= *inlineDeadline_) {
        // Too slow to be a real client: nobody is left to answer.
        closeNow();
        return;
    }
    // The buffer grows by what arrives, a read's worth at a time.
    const size_t old = inlineBody_.size();
    const size_t room = std::min<size_t>(16384, limit - old);
    inlineBody_.resize(old + room);
    if (!chargeInlineBody()) {
        // Bodies in flight hold all the memory they may: this one is refused, and the small
        // ones of other clients still fit in their allowance.
        releaseInlineBody();
        inlineRequest_.reset();
        replyAndClose("503 Service Unavailable", "503 Service Unavailable");
        return;
    }
    armTimer(silenceLimit(inlineDeadline_));
    readBodySome(reinterpret_cast<uint8_t*>(inlineBody_.data()) + old, room,
                 [self = shared_from_this(), old](errorCode ec, size_t n) {
                     self->disarmTimer();
                     self->inlineBody_.resize(old + n);
                     if (ec) {
                         // Cut short, timed out or failed: the client cannot take an answer.
                         self->closeNow();
                         return;
                     }
                     self->readInlineBody();
                 });
}

bool connection::chargeInlineBody() {
    const size_t allowance = owner_.options().inlineBodyAllowance;
    const size_t held = inlineBody_.capacity() > allowance ? inlineBody_.capacity() - allowance : 0;
    if (held <= inlineBodyCharged_) return true;
    if (!owner_.reserveBodyBytes(held - inlineBodyCharged_)) return false;
    inlineBodyCharged_ = held;
    return true;
}

void connection::releaseInlineBody() {
    inlineBody_.clear();
    inlineBody_.shrink_to_fit();
    if (inlineBodyCharged_ > 0) owner_.releaseBodyBytes(inlineBodyCharged_);
    inlineBodyCharged_ = 0;
}

void connection::runInline() {
    request req = std::move(*inlineRequest_);
    inlineRequest_.reset();
    requestCtx_ = context::withCancel(owner_.baseContext());
    req.setContext(requestCtx_);
    if (owner_.options().handlerThreads == 0) {
        auto [completed, keepAlive] = callInlineHandler(std::move(req));
        writeInlineResponse(completed, keepAlive);
        return;
    }
    if (!owner_.handlerStarting()) {
        closeNow();
        return;
    }
    // The strand has nothing pending for this connection until the handler's result is posted
    // back: the handler thread has the parser, the body and the response buffer to itself.
    owner_.runOnHandlerThread([self = shared_from_this(), req = std::move(req)]() mutable {
        // A plain variable, not a structured binding: clang 14 cannot capture one.
        auto outcome = self->callInlineHandler(std::move(req));
        asio::post(self->socket_.get_executor(),
                   [self, outcome] { self->writeInlineResponse(outcome.first, outcome.second); });
    });
}

std::pair<bool, bool> connection::callInlineHandler(request req) {
    auto& msg = parser_->get();
    bool wantsClose = !parser_->keep_alive() || msg.version() < 11;
    requestBodyReader body(*this, false, req, &inlineBody_);
    inlineResponse_.clear();
    connectionWriter w(*this, req, body, &inlineResponse_);
    // A body cut at the inline limit leaves the rest unread: the connection cannot carry
    // another request, and the response says so.
    if (wantsClose || !parser_->is_done()) w.closeAfter();
    req.setBody(&body);
    bool completed = callHandler(w, req);
    req.ctx()->cancel();
    releaseInlineBody();
    if (!completed) return {false, false};
    w.finish();
    return {true, w.keepAlive() && parser_->is_done()};
}

void connection::writeInlineResponse(bool completed, bool keepAlive) {
    if (!completed) {
        closeNow();
        return;
    }
    armTimer(owner_.options().silenceTimeout);
    asio::async_write(socket_, asio::buffer(inlineResponse_),
                      [self = shared_from_this(), keepAlive](errorCode ec, size_t) {
                          self->disarmTimer();
                          self->inlineResponse_.clear();
                          self->inlineResponse_.shrink_to_fit();
                          if (ec) {
                              self->closeNow();
                              return;
                          }
                          self->nextOrClose(keepAlive);
                      });
}

template <class Start>
std::pair<boost::system::error_code, size_t> connection::blocking(Start start) {
    using outcome = std::pair<errorCode, size_t>;
    // The bridge is never closed: closing the socket is what ends a pending operation.
    return bridge_.run<outcome>(
        [start = std::move(start)](auto done) mutable {
            start([done](errorCode ec, size_t n) { done(outcome{ec, n}); });
        },
        outcome{asio::error::operation_aborted, 0});
}

std::pair<boost::system::error_code, size_t> connection::writeBlocking(
    const std::vector<asio::const_buffer>& buffers) {
    return blocking([this, &buffers](auto done) { asio::async_write(socket_, buffers, std::move(done)); });
}

std::pair<boost::system::error_code, size_t> connection::readBodyBlocking(
    std::span<uint8_t> buffer, std::chrono::steady_clock::duration limit) {
    return blocking([this, buffer, limit](auto done) {
        armTimer(limit);
        readBodySome(buffer.data(), buffer.size(), [this, done = std::move(done)](errorCode ec, size_t n) {
            disarmTimer();
            done(ec, n);
        });
    });
}

void connection::watchForDisconnect() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->startBackgroundRead(); });
}

template <class Done>
void connection::readBodySome(uint8_t* data, size_t size, Done done, size_t filled) {
    if (parser_->is_done()) {
        done(errorCode(), filled);
        return;
    }
    // The parser reads at most what the buffer has room for (64 KiB at most): left at the few
    // kilobytes a header needed, a multi-gigabyte upload would arrive in 4 KiB system calls.
    const size_t room = bodyReadRoom(owner_.options());
    if (buffer_.capacity() - buffer_.size() < room)
        buffer_.reserve(std::min(buffer_.size() + room, buffer_.max_size()));
    auto& body = parser_->get().body();
    body.data = data + filled;
    body.size = size - filled;
    body.more = true;
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           [this, data, size, filled, done = std::move(done)](errorCode ec, size_t) mutable {
                               auto& body = parser_->get().body();
                               size_t total = size - body.size;
                               body.data = nullptr;
                               body.size = 0;
                               if (ec == bhttp::error::need_buffer) ec = {};
                               if (ec) {
                                   // The reader hands out the bytes already placed and keeps the error for
                                   // its next call.
                                   done(ec, total);
                                   return;
                               }
                               errorCode ignored;
                               bool more = !parser_->is_done() && total < size &&
                                           (total == filled || socket_.available(ignored) > 0);
                               if (more) {
                                   // Only framing (a chunk header) was parsed, or more bytes are already
                                   // here: fill the caller's buffer further before waking its thread.
                                   readBodySome(data, size, std::move(done), total);
                                   return;
                               }
                               done(ec, total);
                           });
}

void connection::startBackgroundRead() {
    if (!requestRunning_ || backgroundReading_ || peerGone_ || !socket_.is_open()) return;
    // Bytes of a next request already arrived; reading more could only hold more of them.
    if (buffer_.size() > 0) return;
    backgroundReading_ = true;
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](errorCode ec, size_t n) {
        self->onBackgroundRead(ec, n);
    });
}

void connection::onBackgroundRead(errorCode ec, size_t n) {
    backgroundReading_ = false;
    buffer_.commit(n);
    if (ec && ec != asio::error::operation_aborted) {
        peerGone_ = true;
        if (requestCtx_) requestCtx_->cancel();
    }
    if (afterBackgroundRead_) {
        bool keepAlive = *afterBackgroundRead_;
        afterBackgroundRead_.reset();
        nextOrClose(keepAlive);
    }
}

void connection::requestDone(bool keepAlive) {
    requestRunning_ = false;
    if (backgroundReading_) {
        // Finish the watch first; it may still bring the first bytes of the next request.
        afterBackgroundRead_ = keepAlive;
        errorCode ignored;
        socket_.cancel(ignored);
        return;
    }
    nextOrClose(keepAlive);
}

void connection::nextOrClose(bool keepAlive) {
    requestCtx_.reset();
    if (!socket_.is_open()) return;
    if (!keepAlive || peerGone_ || owner_.baseContext()->isDone()) {
        lingeringClose();
        return;
    }
    awaitNextRequest();
}

void connection::lingeringClose() {
    errorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    armTimer(lingerTime);
    lingerBuffer_ = std::make_shared<std::array<char, 16384>>();
    lingerRead();
}

void connection::lingerRead() {
    socket_.async_read_some(asio::buffer(*lingerBuffer_), [self = shared_from_this()](errorCode ec, size_t) {
        if (ec) {
            self->closeNow();
        } else {
            self->lingerRead();
        }
    });
}

void connection::closeNow() {
    errorCode ignored;
    disarmTimer();
    socket_.close(ignored);
}

}  // namespace moravine::http::detail
