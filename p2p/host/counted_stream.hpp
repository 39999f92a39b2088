#pragma once
// A muxed stream that counts itself on its connection while it exists, so the swarm knows
// how busy each connection is (trimming) and how many inbound streams it carries (limits)
// without tracking who holds which stream. Everything else passes straight through.

#include "p2p/core/connection.hpp"

#include <atomic>

namespace p2p {

struct streamCounters {
    std::atomic<size_t> total{0};
    std::atomic<size_t> inbound{0};
};

class countedStream : public muxedStream {
public:
    countedStream(muxedStreamPtr inner, std::shared_ptr<streamCounters> counters, bool inbound)
        : inner_(std::move(inner)), counters_(std::move(counters)), inbound_(inbound) {
        ++counters_->total;
        if (inbound_) ++counters_->inbound;
    }
    // May run on any thread (a blocking handle let go): the counters are atomic.
    ~countedStream() override {
        --counters_->total;
        if (inbound_) --counters_->inbound;
    }
    countedStream(const countedStream&) = delete;
    countedStream& operator=(const countedStream&) = delete;

    executor getExecutor() override { return inner_->getExecutor(); }
    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override {
        return inner_->asyncReadSome(buffer);
    }
    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override {
        return inner_->asyncWrite(buffer);
    }
    awaitable<error_code> asyncCloseWrite() override { return inner_->asyncCloseWrite(); }
    void close() override { inner_->close(); }
    uint64_t id() const override { return inner_->id(); }

    const muxedStreamPtr& inner() const { return inner_; }

private:
    muxedStreamPtr inner_;
    std::shared_ptr<streamCounters> counters_;
    bool inbound_;
};

}  // namespace p2p
