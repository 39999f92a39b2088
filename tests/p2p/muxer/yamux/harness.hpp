#pragma once
// Helpers for the yamux session tests: a tap that records what a session writes to its
// connection, a decoder for those bytes, and ways to run the io_context until something
// happened (never for a fixed time).

#include "p2p/muxer/yamux/frame.hpp"
#include "p2p/muxer/yamux/session.hpp"
#include "tests/support/async_pipe.hpp"
#include "tests/support/stream_io.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace p2p::yamux::testing {

// What went over the wire in one direction.
struct wireLog {
    std::vector<uint8_t> bytes;
    std::vector<asio::const_buffer> writes;  // each asyncWrite the session made
};

// Forwards to the real pipe end and records every byte written, so a test still sees the
// go away of a session that closed its connection right after it.
class tapStream : public byteStream {
public:
    tapStream(std::shared_ptr<byteStream> inner, std::shared_ptr<wireLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}

    executor getExecutor() override { return inner_->getExecutor(); }
    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override {
        return inner_->asyncReadSome(buffer);
    }
    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override {
        auto* p = static_cast<const uint8_t*>(buffer.data());
        log_->bytes.insert(log_->bytes.end(), p, p + buffer.size());
        log_->writes.push_back(buffer);
        return inner_->asyncWrite(buffer);
    }
    awaitable<error_code> asyncCloseWrite() override { return inner_->asyncCloseWrite(); }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<byteStream> inner_;
    std::shared_ptr<wireLog> log_;
};

struct wireFrame {
    frameHeader header;
    std::string payload;
};

// Decodes every complete frame in the log; fails the test on a malformed one.
inline std::vector<wireFrame> framesIn(const std::vector<uint8_t>& bytes) {
    std::vector<wireFrame> out;
    size_t at = 0;
    while (bytes.size() - at >= headerSize) {
        auto header = decodeHeader(std::span<const uint8_t, headerSize>(bytes.data() + at, headerSize));
        EXPECT_TRUE(header) << "malformed frame written at offset " << at;
        if (!header) break;
        size_t payload = header->type == frameType::data ? header->length : 0;
        if (bytes.size() - at - headerSize < payload) break;
        out.push_back(
            {*header, std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + headerSize),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(at + headerSize + payload))});
        at += headerSize + payload;
    }
    return out;
}

inline std::vector<uint8_t> frameBytes(const frameHeader& header, std::string_view payload = {}) {
    auto h = encodeHeader(header);
    std::vector<uint8_t> out(h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Settings for tests: no keep-alive timer to keep the io_context busy.
inline config testConfig() {
    config c;
    c.keepAliveInterval = clock::duration::zero();
    return c;
}

// Runs ready handlers until none is left: every coroutine is then waiting for something
// that only the test (or a timer) can provide.
inline void settle(asio::io_context& io) {
    while (true) {
        io.restart();
        if (io.poll() == 0) break;
    }
}

// Runs until `done` holds; the limit is only a safety net against a hang.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline void spawn(asio::io_context& io, std::function<awaitable<void>()> body) {
    asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

// Two sessions over an in-memory pipe; `chunk` caps the bytes one read returns.
struct sessionPair {
    explicit sessionPair(size_t chunk = SIZE_MAX, config settings = testConfig()) {
        auto [a, b] = p2p::testing::makePipe(io, chunk);
        client = session::create(std::make_shared<tapStream>(a, clientWire), true, settings);
        server = session::create(std::make_shared<tapStream>(b, serverWire), false, settings);
    }

    asio::io_context io;
    std::shared_ptr<wireLog> clientWire = std::make_shared<wireLog>();
    std::shared_ptr<wireLog> serverWire = std::make_shared<wireLog>();
    std::shared_ptr<session> client;
    std::shared_ptr<session> server;
};

// A session facing a peer the test scripts frame by frame through the raw pipe end.
struct scriptedPeer {
    explicit scriptedPeer(bool sessionIsInitiator = false, config settings = testConfig()) {
        auto [a, b] = p2p::testing::makePipe(io);
        peer = b;
        settings.measureRtt = false;
        under = session::create(std::make_shared<tapStream>(a, wire), sessionIsInitiator, settings);
    }

    void send(const std::vector<uint8_t>& bytes) {
        auto copy = std::make_shared<std::vector<uint8_t>>(bytes);
        spawn(io, [copy, p = peer]() -> awaitable<void> { co_await p->asyncWrite(asio::buffer(*copy)); });
    }
    void send(const frameHeader& header, std::string_view payload = {}) { send(frameBytes(header, payload)); }

    std::vector<wireFrame> written() const { return framesIn(wire->bytes); }

    asio::io_context io;
    std::shared_ptr<wireLog> wire = std::make_shared<wireLog>();
    std::shared_ptr<byteStream> peer;
    std::shared_ptr<session> under;
};

// The shared test bytes, as the text these tests write and compare.
inline std::string pattern(size_t size, uint32_t seed) {
    auto bytes = p2p::testing::pattern(size, seed);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace p2p::yamux::testing
