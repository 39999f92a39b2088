/*
 * Gives tests a blocking connection built from asio's asynchronous calls. Each operation starts an
 * async call whose handler sets a local flag, and run() turns the private io_context until that
 * flag is set or the limit passes. The handlers refer to locals of the calling method, so a method
 * may return only after its handler has run. Bytes received but not yet used stay in buffer_,
 * which the reading methods share, so different kinds of read can follow one another on one
 * connection.
 */
#include "tests/support/http_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <functional>

namespace moravine::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Field lookup ignores case. An absent header and one with an empty value both give an empty
// string; has() tells them apart.
std::string httpReply::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

// Takes numeric addresses only, since make_address does no name lookup: "localhost:80" leaves
// connected_ false. The last colon splits off the port, so "[::1]:8080" gives "[::1]", and then
// "::1" without its brackets.
rawConnection::rawConnection(const std::string& address, const std::string& source) : buffer_(64 << 20) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return;
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return;
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    if (!source.empty()) {
        auto from = asio::ip::make_address(source, ec);
        if (ec) return;
        // bind() needs an open socket, while connect() below opens one itself when no source is
        // given. Port 0 lets the system choose the local port.
        socket_.open(endpoint.protocol(), ec);
        if (!ec) socket_.bind(tcp::endpoint(from, 0), ec);
        if (ec) return;
    }
    socket_.connect(endpoint, ec);
    connected_ = !ec;
}

bool rawConnection::run(const bool& finished, std::chrono::milliseconds limit) {
    // A context that ran out of work in an earlier call is stopped and would run nothing until
    // restarted.
    ioc_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        ioc_.run_one_until(deadline);
    }
    if (finished) return true;
    boost::system::error_code ignored;
    // Cancelling only queues the handler with an error. It must still run here, because it writes
    // to the caller's locals. The result stays false although `finished` is then true, which is
    // how callers recognise a time-out.
    socket_.cancel(ignored);
    ioc_.restart();
    while (!finished) ioc_.run_one();
    return false;
}

error rawConnection::send(std::string_view bytes, std::chrono::milliseconds limit) {
    bool finished = false;
    boost::system::error_code result;
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [&](boost::system::error_code ec, size_t) {
                          result = ec;
                          finished = true;
                      });
    // Checked before `result`, which after a time-out holds just the error caused by the
    // cancellation.
    if (!run(finished, limit)) return error("send timed out");
    if (result) return error::fromCode(result);
    return {};
}

httpReply rawConnection::sendWhileReading(std::string_view bytes, std::chrono::milliseconds limit) {
    bool sent = false;
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [&](boost::system::error_code, size_t) { sent = true; });
    // The write is still pending while this reads: both handlers run on the same io_context. If
    // the read times out, its cancel ends the write too.
    httpReply reply = readReply(false, limit);
    // Whatever the send's fate, it must finish before its buffer goes away.
    boost::system::error_code ignored;
    // A server that answered early may never read the rest. Shutting down our sending side makes
    // further writes fail, so the send can end without waiting for the peer.
    if (!sent) socket_.shutdown(tcp::socket::shutdown_send, ignored);
    run(sent, limit);
    return reply;
}

httpReply rawConnection::readReply(bool head, std::chrono::milliseconds limit) {
    httpReply reply;
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's default body limit would reject large responses. The limits have to be set before
    // parsing starts.
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    // A reply to HEAD may announce a Content-Length with no body behind it; without skipping, the
    // parser would wait for bytes that never come.
    parser.skip(head);
    bool finished = false;
    boost::system::error_code result;
    bhttp::async_read(socket_, buffer_, parser, [&](boost::system::error_code ec, size_t) {
        result = ec;
        finished = true;
    });
    if (!run(finished, limit)) {
        reply.err = error("read timed out");
        return reply;
    }
    if (result) {
        reply.err = error::fromCode(result);
        return reply;
    }
    auto& msg = parser.get();
    reply.status = static_cast<int>(msg.result_int());
    reply.reason = std::string(msg.reason());
    reply.version = static_cast<int>(msg.version());
    // The cast picks the header fields out of the whole message, so the body is not copied along
    // with them.
    reply.headers = static_cast<const bhttp::fields&>(msg);
    reply.body = std::move(msg.body());
    reply.chunked = parser.chunked();
    reply.keepAlive = parser.keep_alive();
    return reply;
}

std::string rawConnection::readUntilClose(bool& closed, std::chrono::milliseconds limit) {
    // Starts with what earlier reads left over, which would otherwise be missing from the result.
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    closed = false;
    std::array<char, 65536> chunk;
    bool finished = false;
    std::function<void()> next = [&] {
        socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, size_t n) {
            out.append(chunk.data(), n);
            if (ec) {
                // Any error but our own time-out's cancellation counts as closed, so a reset does
                // as well as an orderly end.
                closed = ec != asio::error::operation_aborted;
                finished = true;
                return;
            }
            next();
        });
    };
    next();
    run(finished, limit);
    return out;
}

std::string rawConnection::readUntil(std::string_view marker, std::chrono::milliseconds limit) {
    // Looked up afresh each time, because prepare() may move the buffer's memory and leave an
    // older view dangling.
    auto contents = [this] {
        return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    };
    bool finished = contents().find(marker) != std::string_view::npos;
    bool found = finished;
    std::function<void()> next = [&] {
        socket_.async_read_some(buffer_.prepare(65536), [&](boost::system::error_code ec, size_t n) {
            buffer_.commit(n);
            // Searches all contents, not just the new bytes, so a marker split over two reads is
            // found: "\r\n" followed by "\r\n" matches "\r\n\r\n".
            if (contents().find(marker) != std::string_view::npos) {
                found = finished = true;
            } else if (ec) {
                finished = true;
            } else {
                next();
            }
        });
    };
    if (!finished) {
        next();
        run(finished, limit);
    }
    return found ? std::string(contents()) : std::string();
}

bool rawConnection::staysQuiet(std::chrono::milliseconds wait) {
    // Bytes that came in with an earlier read already prove that the server sent something.
    if (buffer_.size() > 0) return false;
    std::array<char, 1> one;
    bool finished = false;
    bool quiet = false;
    socket_.async_read_some(asio::buffer(one), [&](boost::system::error_code ec, size_t n) {
        // Only the time-out's cancellation means quiet; a received byte, a close or a reset each
        // give false.
        quiet = ec == asio::error::operation_aborted;
        // Puts the byte back where the next read looks, so this check loses nothing from the
        // stream.
        if (n > 0) buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(one.data(), n)));
        finished = true;
    });
    run(finished, wait);
    return quiet;
}

void rawConnection::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

httpReply httpRequest(const std::string& address, std::string_view method, std::string_view target,
                      std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers,
                      std::chrono::milliseconds limit) {
    rawConnection c(address);
    httpReply reply;
    if (!c.connected()) {
        reply.err = error("connect failed");
        return reply;
    }
    std::string text =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + address + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
        // A framing header from the caller wins, so tests can send chunked bodies or a length that
        // does not match.
        if (boost::beast::iequals(name, "Content-Length") ||
            boost::beast::iequals(name, "Transfer-Encoding")) {
            hasLength = true;
        }
    }
    if (!body.empty() && !hasLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    if (auto err = c.send(text, limit)) {
        reply.err = err;
        return reply;
    }
    return c.readReply(method == "HEAD", limit);
}

}  // namespace moravine::testing
