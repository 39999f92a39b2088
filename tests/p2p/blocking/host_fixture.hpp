#pragma once
// Hosts for tests: real hosts on 127.0.0.1, port chosen by the system, plus the small
// synchronisation helpers the host tests share.

#include "p2p/blocking/host_builder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace p2p::testing {

using namespace std::chrono_literals;

// Safety net for waits that should end far sooner; never a synchronisation device.
inline constexpr auto safetyTimeout = 20s;

inline multiaddr loopbackTcp() {
    return multiaddr::fromString("/ip4/127.0.0.1/tcp/0").value();
}

inline hostOptions testOptions(std::string agent = "test-host/1.0") {
    hostOptions options(privateKey::generateEd25519().value());
    options.listenAddresses = {loopbackTcp()};
    options.config.agentVersion = std::move(agent);
    return options;
}

inline std::shared_ptr<host> makeHost(hostOptions options) {
    auto h = newHost(std::move(options));
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h ? *h : nullptr;
}

inline std::shared_ptr<host> makeHost(std::string agent = "test-host/1.0") {
    return makeHost(testOptions(std::move(agent)));
}

// Counts events from any thread; waitFor blocks until the count reaches `n`.
class counter {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(size_t n, std::chrono::steady_clock::duration limit = safetyTimeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
    }
    size_t value() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t count_ = 0;
};

// A one-shot gate that blocked threads wait on.
class gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::steady_clock::duration limit = safetyTimeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 31 + seed) & 0xff);
    return out;
}

// Fills `buffer` or fails (eof included).
inline error_code readFull(blockingStream& stream, std::span<uint8_t> buffer) {
    size_t got = 0;
    while (got < buffer.size()) {
        auto [n, ec] = stream.read(buffer.subspan(got));
        got += n;
        if (ec) return ec;
    }
    return {};
}

// Reads until the end of the stream (or an error, returned with what arrived).
inline std::pair<std::vector<uint8_t>, error_code> readAll(blockingStream& stream) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(16 * 1024);
    while (true) {
        auto [n, ec] = stream.read(buffer);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec == asio::error::eof) return {out, {}};
        if (ec) return {out, ec};
    }
}

// A handler that echoes everything until the remote ends its side, then ends its own.
inline void echo(blockingStream stream) {
    std::vector<uint8_t> buffer(16 * 1024);
    while (true) {
        auto [n, ec] = stream.read(buffer);
        if (n > 0 && stream.write(std::span(buffer.data(), n))) return;
        if (ec) break;
    }
    stream.close();
}

}  // namespace p2p::testing
