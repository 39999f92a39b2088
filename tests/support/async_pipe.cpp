/*
 * Gives tests two connected byte streams that live in memory. Each direction is a queue shared by
 * both ends: a writer appends and wakes the reader, which waits on a timer while the queue is
 * empty. The shared state has no lock, so both ends must run on the same thread or strand.
 */
#include "tests/support/async_pipe.hpp"

#include <boost/asio/steady_timer.hpp>

#include <deque>

namespace p2p::testing {

namespace {

// One direction: bytes in flight plus a timer used as a wake-up for a waiting reader.
struct channel {
    // The expiry lies as far away as possible, so a wait ends through cancel() and not through
    // time.
    explicit channel(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
    std::deque<uint8_t> bytes;
    bool writerDone = false;
    bool aborted = false;
    asio::steady_timer wake;
    void notify() { wake.cancel(); }
};

class pipeEnd : public byteStream {
public:
    pipeEnd(asio::io_context& io, std::shared_ptr<channel> in, std::shared_ptr<channel> out, size_t chunk)
        : io_(io), in_(std::move(in)), out_(std::move(out)), chunk_(chunk) {}

    executor getExecutor() override { return io_.get_executor(); }

    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override {
        auto in = in_;
        // A wake-up says only that something changed, so the state is tested again each time.
        while (in->bytes.empty() && !in->writerDone && !in->aborted) {
            in->wake.expires_at(asio::steady_timer::time_point::max());
            co_await in->wake.async_wait(useAwaitable);
        }
        // An abort wins over bytes still queued, while a finished writer leads to eof only once
        // the queue is empty.
        if (in->aborted) co_return ioResult{asio::error::connection_reset, 0};
        if (in->bytes.empty()) co_return ioResult{asio::error::eof, 0};
        // With 10 bytes queued, room for 64 and a chunk of 3, a read returns 3. The chunk must be
        // at least 1, or reads would return nothing without an error.
        size_t n = std::min({buffer.size(), in->bytes.size(), chunk_});
        auto* dst = static_cast<uint8_t*>(buffer.data());
        std::copy_n(in->bytes.begin(), n, dst);
        in->bytes.erase(in->bytes.begin(), in->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        co_return ioResult{error_code{}, n};
    }

    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override {
        if (out_->aborted || out_->writerDone) co_return asio::error::broken_pipe;
        auto* src = static_cast<const uint8_t*>(buffer.data());
        // The bytes are copied into a queue without a limit, so a write finishes without waiting
        // for the reader.
        out_->bytes.insert(out_->bytes.end(), src, src + buffer.size());
        out_->notify();
        co_return error_code{};
    }

    awaitable<error_code> asyncCloseWrite() override {
        out_->writerDone = true;
        out_->notify();
        co_return error_code{};
    }

    void close() override {
        // Both directions are aborted, so a read waiting at either end wakes up and reports a
        // reset.
        in_->aborted = out_->aborted = true;
        in_->notify();
        out_->notify();
    }

private:
    asio::io_context& io_;
    std::shared_ptr<channel> in_, out_;
    size_t chunk_;
};

}  // namespace

std::pair<std::shared_ptr<byteStream>, std::shared_ptr<byteStream>> makePipe(asio::io_context& io,
                                                                             size_t chunk) {
    auto ab = std::make_shared<channel>(io);
    auto ba = std::make_shared<channel>(io);
    // The channels are crossed: what one end writes to ab the other reads from it, and ba runs the
    // opposite way.
    return {std::make_shared<pipeEnd>(io, ba, ab, chunk), std::make_shared<pipeEnd>(io, ab, ba, chunk)};
}

}  // namespace p2p::testing
