#include "src/http/request_body_reader.hpp"

#include "src/http/connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace moravine::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

requestBodyReader::requestBodyReader(connection& c, bool expectContinue, const request& req,
                                     const std::string* inMemory)
    : c_(c), expectContinue_(expectContinue), req_(req), inMemory_(inMemory) {
    done_ = c_.bodyComplete() && (!inMemory_ || inMemory_->empty());
}

ioResult requestBodyReader::read(std::span<uint8_t> buffer) {
    if (buffer.empty()) return {};
    if (done_) return {0, endOfData()};
    if (err_) return {0, err_};
    if (inMemory_) return readInMemory(buffer);
    const auto& deadline = req_.bodyDeadline();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        err_ = error("http: request body took too long");
        return {0, err_};
    }
    if (expectContinue_ && !continueSent_) {
        // The client waits for this before sending the body (RFC 9110 section 10.1.1).
        continueSent_ = true;
        if (!headerSent_) {
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = c_.writeBlocking({asio::buffer(interim.data(), interim.size())});
            if (ec) {
                err_ = error::fromCode(ec);
                return {0, err_};
            }
        }
    }
    // A client that stops sending loses the connection (the read then fails).
    auto [ec, n] = c_.readBodyBlocking(buffer, c_.silenceLimit(deadline, req_.bodySilenceLimit()));
    if (ec) {
        bool cut = ec == bhttp::error::partial_message || ec == asio::error::eof ||
                   ec == bhttp::error::end_of_stream;
        err_ = cut ? unexpectedEnd() : error::fromCode(ec);
        return {n, n > 0 ? error() : err_};
    }
    if (c_.bodyComplete()) {
        done_ = true;
        // From now on nothing more is expected from the client during this request, so a
        // read that ends shows that it went away.
        c_.watchForDisconnect();
    }
    if (n == 0) return {0, done_ ? endOfData() : err_};
    return {n, {}};
}

bool requestBodyReader::drain(uint64_t limit) {
    if (done_) return true;
    if (continuePending() || err_) return false;
    std::vector<uint8_t> scratch(16384);
    uint64_t dropped = 0;
    while (!done_) {
        auto r = read(scratch);
        if (r.err) return false;
        dropped += r.count;
        if (dropped > limit) return false;
    }
    return true;
}

ioResult requestBodyReader::readInMemory(std::span<uint8_t> buffer) {
    size_t n = std::min(buffer.size(), inMemory_->size() - offset_);
    std::memcpy(buffer.data(), inMemory_->data() + offset_, n);
    offset_ += n;
    if (offset_ == inMemory_->size()) {
        if (c_.bodyComplete()) {
            done_ = true;
        } else {
            // The rest was never read: fail like a body over a reader's own limit.
            err_ = error("http: request body too large");
        }
    }
    if (n == 0) return {0, done_ ? endOfData() : err_};
    return {n, {}};
}

}  // namespace moravine::http::detail
