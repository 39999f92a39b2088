/*
 * Measures a round trip by sending random bytes and comparing the echo, and answers the same
 * exchange for the other side. The initiator handles one payload per call; the responder loops
 * until the stream ends. Neither closes the stream on error, which leaves that to the caller.
 */
#include "p2p/protocol/ping/ping.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>

namespace p2p::ping {

namespace {

class categoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "ping"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::payloadMismatch:
                return "ping payload mismatch";
            case errc::truncatedPayload:
                return "ping stream ended inside a payload";
        }
        return "ping error";
    }
};

using payload = std::array<uint8_t, payloadSize>;

// The payload only has to be unpredictable enough that a stale echo cannot match; fall back
// to the standard generator if OpenSSL's is not seeded.
payload randomPayload() {
    payload out{};
    // RAND_bytes returns 1 on success only; any other result means the buffer must not be used as
    // filled.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::random_device rd;
        std::generate(out.begin(), out.end(), [&] { return static_cast<uint8_t>(rd()); });
    }
    return out;
}

}  // namespace

const boost::system::error_category& category() {
    static const categoryImpl instance;
    return instance;
}

awaitable<std::tuple<error_code, duration>> asyncPing(byteStream& stream) {
    const payload sent = randomPayload();
    // Taken before the write, so time spent waiting for the write to complete is part of the
    // result.
    auto start = std::chrono::steady_clock::now();
    if (auto ec = co_await stream.asyncWrite(asio::buffer(sent))) co_return std::tuple{ec, duration{}};
    payload echo{};
    if (auto ec = co_await asyncReadExact(stream, asio::buffer(echo))) co_return std::tuple{ec, duration{}};
    // Stopped before the comparison, so only the exchange is timed.
    auto rtt = std::chrono::steady_clock::now() - start;
    if (echo != sent) co_return std::tuple{make_error_code(errc::payloadMismatch), duration{}};
    co_return std::tuple{error_code{}, rtt};
}

awaitable<error_code> asyncServe(byteStream& stream) {
    payload buffer{};
    while (true) {
        // Bytes of the current payload so far; a read may return fewer than asked for.
        size_t got = 0;
        while (got < buffer.size()) {
            auto [ec, n] =
                co_await stream.asyncReadSome(asio::buffer(buffer.data() + got, buffer.size() - got));
            got += n;
            if (ec == asio::error::eof) {
                // An end after 20 bytes is a truncated payload; an end at 0 falls between payloads
                // and is a normal finish.
                if (got != 0) co_return make_error_code(errc::truncatedPayload);
                co_return co_await stream.asyncCloseWrite();
            }
            if (ec) co_return ec;
        }
        // Reached only with all 32 bytes in hand, so partial payloads are never echoed.
        if (auto ec = co_await stream.asyncWrite(asio::buffer(buffer))) co_return ec;
    }
}

}  // namespace p2p::ping
