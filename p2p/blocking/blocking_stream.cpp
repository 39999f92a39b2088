#include "p2p/blocking/blocking_stream.hpp"

#include "p2p/host/errors.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>

namespace p2p {

// What the network thread works on. It holds no reference to the network thread itself:
// a coroutine still suspended when the thread stops must not keep its context alive.
struct blockingStream::state {
    explicit state(muxedStreamPtr s) : stream(std::move(s)) {}

    muxedStreamPtr stream;
    // Network thread only.
    std::unique_ptr<asio::steady_timer> deadline;
    uint64_t deadlineGeneration = 0;
    bool timedOut = false;
    // A read in progress on another thread: close() then leaves the reading to it.
    bool reading = false;
    // Set once close() or reset() ran, so the destructor leaves the stream alone.
    std::atomic<bool> finished{false};

    error_code map(error_code ec) const { return ec && timedOut ? error_code(asio::error::timed_out) : ec; }
    void abort() {
        stream->close();
        if (deadline) deadline->cancel();
    }
};

namespace {

using statePtr = std::shared_ptr<blockingStream::state>;

error_code closedError() {
    return make_error_code(hostErrc::closed);
}

awaitable<streamResult> readOn(statePtr st, std::span<uint8_t> buffer) {
    if (st->timedOut) co_return streamResult{0, asio::error::timed_out};
    st->reading = true;
    auto [ec, n] = co_await st->stream->asyncReadSome(asio::buffer(buffer.data(), buffer.size()));
    st->reading = false;
    co_return streamResult{n, st->map(ec)};
}

awaitable<error_code> writeOn(statePtr st, std::span<const uint8_t> bytes) {
    if (st->timedOut) co_return error_code(asio::error::timed_out);
    auto ec = co_await st->stream->asyncWrite(asio::buffer(bytes.data(), bytes.size()));
    co_return st->map(ec);
}

awaitable<error_code> closeWriteOn(statePtr st) {
    if (st->timedOut) co_return error_code(asio::error::timed_out);
    auto ec = co_await st->stream->asyncCloseWrite();
    co_return st->map(ec);
}

awaitable<error_code> closeOn(statePtr st) {
    if (st->timedOut) {
        st->abort();
        co_return error_code(asio::error::timed_out);
    }
    auto ec = co_await st->stream->asyncCloseWrite();
    if (ec) {
        st->abort();
        co_return st->map(ec);
    }
    // The reading thread, if there is one, sees the remote's end itself; a second read
    // would break the one-reader rule of the stream.
    if (st->reading) co_return error_code{};
    // Wait for the remote's end, bounded in time and bytes; a remote that keeps the stream
    // open gets it reset.
    auto linger =
        std::make_shared<asio::steady_timer>(st->stream->getExecutor(), blockingStream::closeLinger);
    auto lingering = std::make_shared<bool>(true);
    linger->async_wait([stream = st->stream, lingering](error_code tec) {
        if (!tec && *lingering) stream->close();
    });
    std::array<uint8_t, 4096> sink{};
    bool ended = false;
    for (size_t total = 0; total <= blockingStream::maxDrainBytes;) {
        auto [rec, n] = co_await st->stream->asyncReadSome(asio::buffer(sink));
        total += n;
        if (rec == asio::error::eof) ended = true;
        if (rec) break;
    }
    *lingering = false;
    linger->cancel();
    if (!ended) st->abort();
    if (st->deadline) st->deadline->cancel();
    co_return error_code{};
}

awaitable<error_code> resetOn(statePtr st) {
    st->abort();
    co_return error_code{};
}

awaitable<error_code> setDeadlineOn(statePtr st, std::chrono::steady_clock::time_point when) {
    if (!st->deadline) st->deadline = std::make_unique<asio::steady_timer>(st->stream->getExecutor());
    auto generation = ++st->deadlineGeneration;
    st->deadline->expires_at(when);
    if (when == std::chrono::steady_clock::time_point::max()) co_return error_code{};
    // The handler holds the state weakly: a pending deadline must not keep a stream alive.
    st->deadline->async_wait([weak = std::weak_ptr<blockingStream::state>(st), generation](error_code ec) {
        auto s = weak.lock();
        if (ec || !s || s->deadlineGeneration != generation) return;
        s->timedOut = true;
        s->stream->close();
    });
    co_return error_code{};
}

}  // namespace

blockingStream::blockingStream(std::shared_ptr<networkThread> net, muxedStreamPtr stream,
                               connectionInfo connection, std::string protocol)
    : net_(std::move(net)),
      state_(std::make_shared<state>(std::move(stream))),
      connection_(std::move(connection)),
      protocol_(std::move(protocol)) {}

blockingStream::~blockingStream() {
    release();
}

blockingStream& blockingStream::operator=(blockingStream&& other) noexcept {
    if (this != &other) {
        release();
        net_ = std::move(other.net_);
        state_ = std::move(other.state_);
        connection_ = std::move(other.connection_);
        protocol_ = std::move(other.protocol_);
    }
    return *this;
}

void blockingStream::release() {
    if (!state_) return;
    bool abort = !state_->finished.exchange(true);
    // The network thread drops the last reference, so the stream dies on the thread it lives
    // on; nothing waits for this. Once the thread has stopped the reset is moot.
    net_->post([st = std::move(state_), abort] {
        if (abort) st->abort();
    });
    net_.reset();
}

streamResult blockingStream::read(std::span<uint8_t> buffer) {
    if (!state_) return {0, closedError()};
    if (net_->isCurrent()) return {0, make_error_code(hostErrc::onNetworkThread)};
    if (buffer.empty()) return {0, {}};
    auto st = state_;
    return net_->call<streamResult>([st, buffer] { return readOn(st, buffer); },
                                    streamResult{0, closedError()});
}

error_code blockingStream::write(std::span<const uint8_t> bytes) {
    if (!state_) return closedError();
    if (net_->isCurrent()) return make_error_code(hostErrc::onNetworkThread);
    if (bytes.empty()) return {};
    auto st = state_;
    return net_->call<error_code>([st, bytes] { return writeOn(st, bytes); }, closedError());
}

error_code blockingStream::closeWrite() {
    if (!state_) return closedError();
    if (net_->isCurrent()) return make_error_code(hostErrc::onNetworkThread);
    auto st = state_;
    return net_->call<error_code>([st] { return closeWriteOn(st); }, closedError());
}

error_code blockingStream::close() {
    if (!state_) return closedError();
    if (net_->isCurrent()) return make_error_code(hostErrc::onNetworkThread);
    auto st = state_;
    st->finished = true;
    return net_->call<error_code>([st] { return closeOn(st); }, closedError());
}

void blockingStream::reset() {
    if (!state_) return;
    auto st = state_;
    st->finished = true;
    if (net_->isCurrent()) {
        st->abort();
        return;
    }
    net_->call<error_code>([st] { return resetOn(st); }, closedError());
}

void blockingStream::setDeadline(std::chrono::steady_clock::time_point deadline) {
    if (!state_ || net_->isCurrent()) return;
    auto st = state_;
    net_->call<error_code>([st, deadline] { return setDeadlineOn(st, deadline); }, closedError());
}

muxedStreamPtr blockingStream::asyncStream() const {
    return state_ ? state_->stream : nullptr;
}

}  // namespace p2p
