#pragma once
// The response of one request on a connection of the server (internal to src/http), written by
// the request's thread: header and body go out framed as response_framing decides, straight to
// the socket, or collected for an inline request to be written once its handler returned.

#include "src/http/handler.hpp"
#include "src/http/request.hpp"
#include "src/http/response_framing.hpp"

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moravine::http::detail {

class connection;
class requestBodyReader;

class connectionWriter final : public responseWriter {
public:
    // `collect`: where an inline request's response goes; null to write to the socket as the
    // handler goes. The connection, the body reader and `collect` outlive the writer.
    connectionWriter(connection& c, const request& req, requestBodyReader& body,
                     std::string* collect = nullptr);

    boost::beast::http::fields& header() override { return header_; }
    void writeHeader(int status) override;
    using responseWriter::write;
    ioResult write(std::span<const uint8_t> bytes) override;
    error flush() override;
    bool wroteHeader() const override { return status_ != 0; }
    void cut() override;

    // After the handler returned: sends what is still held back and ends the body.
    void finish();
    // Whether the connection may carry another request.
    bool keepAlive() const { return !closeAfter_ && !err_; }
    void closeAfter() { closeAfter_ = true; }

private:
    error commit(bool final);
    error sendBody(std::span<const uint8_t> bytes);
    error send(const std::vector<boost::asio::const_buffer>& buffers);

    connection& c_;
    requestBodyReader& body_;
    const bool isHead_;
    const int version_;
    std::string* collect_;
    boost::beast::http::fields header_;
    int status_ = 0;
    bool headerSent_ = false;
    bodyFraming framing_ = bodyFraming::none;
    std::optional<uint64_t> declared_;
    uint64_t written_ = 0;
    std::string pending_;  // body bytes held back until the header goes out
    std::string head_;
    error err_;
    bool closeAfter_ = false;
    bool cut_ = false;
};

}  // namespace moravine::http::detail
