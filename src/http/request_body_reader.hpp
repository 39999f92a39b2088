#pragma once
// The body of one request on a connection of the server (internal to src/http): read through
// the connection's parser straight into the caller's buffer, or from the copy an inline request
// read beforehand. Used by the request's thread only.

#include "src/http/request.hpp"
#include "src/util/io.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace moravine::http::detail {

class connection;

class requestBodyReader final : public byteReader {
public:
    // `inMemory`: the body as an inline request read it beforehand (possibly cut at the
    // inline limit); null to read from the socket. The connection and the request outlive
    // the reader.
    requestBodyReader(connection& c, bool expectContinue, const request& req,
                      const std::string* inMemory = nullptr);

    ioResult read(std::span<uint8_t> buffer) override;

    bool done() const { return done_; }
    // The client still waits for "100 Continue" and has sent no body.
    bool continuePending() const { return expectContinue_ && !continueSent_ && !done_; }
    void noteHeaderSent() { headerSent_ = true; }

    // Reads and drops what is left of the body, up to `limit` bytes; true when it ended.
    bool drain(uint64_t limit);

private:
    ioResult readInMemory(std::span<uint8_t> buffer);

    connection& c_;
    bool expectContinue_;
    const request& req_;
    const std::string* inMemory_;
    size_t offset_ = 0;
    bool continueSent_ = false;
    bool headerSent_ = false;
    bool done_ = false;
    error err_;
};

}  // namespace moravine::http::detail
