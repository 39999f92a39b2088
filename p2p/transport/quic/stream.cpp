/*
 * Implements the application's end of a stream as coroutines over a streamState shared with the
 * session. Reads drain `received` or lend their buffer to the session, while writes append to
 * `sending` and announce the data through streamReady. A blocked call sleeps on one of the state's
 * two timers and tests every condition again on waking, because a wake says only that something
 * changed.
 */
#include "p2p/transport/quic/stream.hpp"

#include "p2p/transport/quic/errors.hpp"
#include "p2p/transport/quic/session.hpp"
#include "p2p/transport/quic/wake.hpp"

#include <algorithm>

namespace p2p::quic {

streamState::streamState(int64_t streamId, const executor& ex, size_t limit)
    : id(streamId), readWake(makeWake(ex)), sendLimit(limit), writeWake(makeWake(ex)) {}

quicStream::quicStream(std::weak_ptr<session> owner, std::shared_ptr<streamState> state, executor ex)
    : session_(std::move(owner)), state_(std::move(state)), ex_(std::move(ex)) {}

quicStream::~quicStream() {
    // The coroutines hold a shared_ptr to the handle, so this cannot run while a read or write is
    // suspended.
    if (auto owner = session_.lock()) owner->streamAbandoned(state_);
}

awaitable<ioResult> quicStream::asyncReadSome(asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    auto& st = *state_;
    std::span<uint8_t> out(static_cast<uint8_t*>(buffer.data()), buffer.size());
    if (out.empty()) co_return ioResult{error_code{}, 0};
    for (;;) {
        if (st.reset) co_return ioResult{asio::error::operation_aborted, 0};
        // Queued bytes are returned before any end condition is examined, so data that arrived
        // ahead of a FIN is read first and eof follows once the queue is empty.
        if (!st.received.empty()) {
            size_t n = st.received.peek(out);
            st.received.consume(n);
            if (auto owner = session_.lock()) owner->streamConsumed(st, n);
            co_return ioResult{error_code{}, n};
        }
        if (st.resetReceived) co_return ioResult{errc::streamReset, 0};
        if (st.finReceived) co_return ioResult{asio::error::eof, 0};
        if (st.endError) co_return ioResult{st.endError, 0};
        if (session_.expired()) co_return ioResult{errc::endpointClosed, 0};

        // The session copies arriving bytes straight into `out` (and returns their credit).
        st.readTarget = out;
        st.delivered = 0;
        bool notCancelled = co_await waitForWake(st.readWake);
        st.readTarget = {};
        // Tested before cancellation because these bytes are already in the caller's buffer and no
        // longer queued; reporting an abort instead would lose them.
        if (st.delivered > 0) co_return ioResult{error_code{}, st.delivered};
        if (!notCancelled) co_return ioResult{asio::error::operation_aborted, 0};
    }
}

awaitable<error_code> quicStream::asyncWrite(asio::const_buffer buffer) {
    auto self = shared_from_this();
    auto& st = *state_;
    std::span<const uint8_t> data(static_cast<const uint8_t*>(buffer.data()), buffer.size());
    while (!data.empty()) {
        if (st.reset) co_return asio::error::operation_aborted;
        if (st.endError) co_return st.endError;
        if (st.finQueued) co_return errc::writeClosed;
        if (st.writeStopped) co_return errc::streamReset;
        auto owner = session_.lock();
        if (!owner) co_return errc::endpointClosed;
        // With a limit of 65536 and 60000 bytes unsent, room is 5536: a 10000-byte write queues
        // that much and waits with 4464 left. The comparison keeps the unsigned subtraction from
        // wrapping.
        size_t room = st.sendLimit > st.unsent() ? st.sendLimit - st.unsent() : 0;
        if (room > 0) {
            size_t n = std::min(room, data.size());
            st.sending.append(data.first(n));
            data = data.subspan(n);
            owner->streamReady(state_);
            continue;
        }
        // Drops the strong reference before suspending, so a blocked writer does not keep the
        // session alive; the next pass locks it again.
        owner.reset();
        if (!co_await waitForWake(st.writeWake)) co_return asio::error::operation_aborted;
    }
    co_return error_code{};
}

awaitable<error_code> quicStream::asyncCloseWrite() {
    auto self = shared_from_this();
    auto& st = *state_;
    if (st.reset) co_return asio::error::operation_aborted;
    if (st.finQueued) co_return error_code{};
    if (st.endError) co_return st.endError;
    if (st.writeStopped) co_return errc::streamReset;
    auto owner = session_.lock();
    if (!owner) co_return errc::endpointClosed;
    st.finQueued = true;
    owner->streamReady(state_);
    co_return error_code{};
}

void quicStream::close() {
    auto& st = *state_;
    if (st.reset) return;
    // Set before the wakes so that a resumed reader or writer finds it and stops.
    st.reset = true;
    if (auto owner = session_.lock()) owner->streamReset(state_);
    st.received.clear();
    st.wakeReader();
    st.wakeWriter();
}

}  // namespace p2p::quic
