#pragma once
// Requests parsed from fuzz input and handed straight to a handler, without a socket: the
// route handlers see the request object the server would build (method, target, header
// fields, the peer's address, a body read in pieces), and their response is kept in memory.

#include "fuzz/chunk_reader.hpp"
#include "src/http/handler.hpp"
#include "src/http/request.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace moravine::fuzzing {

class memoryResponse final : public http::responseWriter {
public:
    boost::beast::http::fields& header() override { return fields_; }
    void writeHeader(int status) override {
        if (status < 200 || status > 999) throw std::invalid_argument("status");
        if (!status_) status_ = status;
    }
    ioResult write(std::span<const uint8_t> bytes) override {
        if (!status_) status_ = 200;
        body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {bytes.size(), {}};
    }
    error flush() override {
        if (!status_) status_ = 200;
        return {};
    }
    bool wroteHeader() const override { return status_ != 0; }

    int status() const { return status_ ? status_ : 200; }
    const std::string& body() const { return body_; }
    const boost::beast::http::fields& fields() const { return fields_; }

private:
    boost::beast::http::fields fields_;
    int status_ = 0;
    std::string body_;
};

// One request from the front of `input`: an HTTP/1.x head as a client sends it, then a body of
// its Content-Length (bodies are kept whole here; the server's own framing has its own
// target). Consumes what it parsed; nothing when the head does not parse.
struct parsedRequest {
    http::request request;
    std::string body;
};

inline std::optional<parsedRequest> nextRequest(std::string_view& input) {
    namespace bhttp = boost::beast::http;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(64 * 1024);
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (ec || !parser.is_done()) return std::nullopt;
    input.remove_prefix(used);
    auto message = parser.release();
    auto made = http::request::make(std::string(message.method_string()), message.target(),
                                    static_cast<int>(message.version()), message.base());
    if (!made) return std::nullopt;
    parsedRequest out{std::move(*made), std::move(message.body())};
    out.request.setContentLength(out.body.size());
    return out;
}

// Runs `h` on `r` with `body` read in pieces of `chunk` bytes, from the peer at `remote`.
inline memoryResponse run(const http::handler& h, parsedRequest& r, std::string_view remote, size_t chunk) {
    chunkReader body(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()),
                     chunk);
    r.request.setBody(&body);
    r.request.setRemoteAddress(std::string(remote));
    memoryResponse w;
    h(w, r.request);
    r.request.setBody(nullptr);
    if (w.status() < 100 || w.status() > 999) std::abort();
    return w;
}

}  // namespace moravine::fuzzing
