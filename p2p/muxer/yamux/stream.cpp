/*
 * Carries the two byte directions of one stream between the caller's coroutines and the session
 * that reads and writes the connection. Reads drain the queued chunks first and otherwise lend the
 * caller's buffer to the session to fill. Writes are staged by the session when it accepts them,
 * or else lend the caller's buffer until its frames are confirmed. A reset drops unread data,
 * while an end leaves it readable; both wake the waiting coroutines, which then recheck the flags.
 */
#include "p2p/muxer/yamux/stream.hpp"

#include "p2p/muxer/yamux/session.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace p2p::yamux {

// The session's map holds its streams by shared_ptr, so the reference back is weak; a strong one
// would form a cycle.
stream::stream(std::weak_ptr<session> owner, executor ex, uint32_t id, bool outbound)
    : session_(std::move(owner)),
      executor_(ex),
      id_(id),
      outbound_(outbound),
      readReady_(ex),
      writeReady_(ex),
      ackOwed_(!outbound),
      epoch_(clock::now()) {}

awaitable<ioResult> stream::asyncReadSome(asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    while (true) {
        if (reset_) co_return ioResult{resetError_, 0};
        if (buffered_ > 0) {
            auto* out = static_cast<uint8_t*>(buffer.data());
            size_t copied = 0;
            while (copied < buffer.size() && !received_.empty()) {
                auto& front = received_.front();
                // With 40 bytes left in the front chunk and room for 100, this takes 40, drops the
                // chunk and takes up to 60 from the next.
                size_t n = std::min(buffer.size() - copied, front.size - frontOffset_);
                std::memcpy(out + copied, front.bytes.get() + frontOffset_, n);
                copied += n;
                frontOffset_ += n;
                if (frontOffset_ == front.size) {
                    received_.pop_front();
                    frontOffset_ = 0;
                }
            }
            buffered_ -= copied;
            if (auto owner = session_.lock()) owner->onConsumed(self, copied);
            co_return ioResult{error_code{}, copied};
        }
        // Checked only once nothing is buffered, so bytes that came before the fin or the end are
        // still handed out.
        if (remoteFin_) co_return ioResult{asio::error::eof, 0};
        if (ended_) co_return ioResult{endError_, 0};
        if (buffer.size() == 0) co_return ioResult{error_code{}, 0};
        // Nothing buffered: the session may read the next payload straight into our buffer.
        readTarget_ = buffer;
        readFilled_ = 0;
        co_await readReady_.wait();
        // The buffer is ours again only once the session is done writing into it.
        while (readTargetBusy_) co_await readReady_.wait();
        // Withdraws the buffer before returning, since the caller may free it afterwards.
        readTarget_ = {};
        size_t filled = std::exchange(readFilled_, 0);
        // Zero bytes means the wake-up had another cause, such as a queued chunk or a fin, which
        // the next pass finds; after a reset that pass returns the error instead of the bytes.
        if (filled > 0 && !reset_) co_return ioResult{error_code{}, filled};
    }
}

error_code stream::writeError() const {
    if (reset_) return resetError_;
    if (ended_) return endError_;
    if (localFin_) return asio::error::broken_pipe;
    return {};
}

awaitable<error_code> stream::asyncWrite(asio::const_buffer buffer) {
    auto self = shared_from_this();
    if (auto ec = writeError()) co_return ec;
    if (buffer.size() == 0) co_return error_code{};
    auto owner = session_.lock();
    if (!owner) co_return asio::error::connection_reset;
    // A small write is copied and sent with others; like a socket's send buffer, a failure
    // of the connection then shows on the next write or close.
    if (owner->stage(*this, std::span(static_cast<const uint8_t*>(buffer.data()), buffer.size())))
        co_return error_code{};
    writeData_ = static_cast<const uint8_t*>(buffer.data());
    writeLeft_ = buffer.size();
    writeFailed_ = false;
    owner->scheduleWrite(self);
    // Drops the strong reference so that this wait does not itself keep the session alive.
    owner.reset();
    // The writer reads the caller's buffer until each frame cut from it is confirmed, so
    // this waits for that even after a reset.
    while (writeUnconfirmed_ > 0 || (writeLeft_ > 0 && !reset_ && !ended_)) co_await writeReady_.wait();
    bool complete = writeLeft_ == 0 && !writeFailed_;
    writeData_ = nullptr;
    writeLeft_ = 0;
    // Must come before the test of complete: resetBy() zeroes writeLeft_, which can make a cut-off
    // write look complete.
    if (reset_) co_return resetError_;
    if (!complete) co_return ended_ ? endError_ : asio::error::connection_reset;
    co_return error_code{};
}

awaitable<error_code> stream::asyncCloseWrite() {
    auto self = shared_from_this();
    if (reset_) co_return resetError_;
    if (localFin_) co_return error_code{};
    if (ended_) co_return endError_;
    auto owner = session_.lock();
    if (!owner) co_return asio::error::connection_reset;
    localFin_ = true;
    finPending_ = true;
    writeFailed_ = false;
    owner->scheduleWrite(self);
    owner.reset();
    // If the session ends while the fin is in flight, this still waits for the outcome of that
    // write.
    while (!finWritten_ && !writeFailed_ && !reset_ && !(ended_ && !finInFlight_))
        co_await writeReady_.wait();
    if (finWritten_) co_return error_code{};
    if (reset_) co_return resetError_;
    co_return ended_ ? endError_ : asio::error::connection_reset;
}

void stream::close() {
    if (reset_) return;
    bool finished = finWritten_ && remoteFin_;
    resetBy(asio::error::operation_aborted);
    // No reset frame is needed when both directions have finished or the session has already ended
    // the stream.
    if (finished || ended_) return;
    if (auto owner = session_.lock()) owner->resetStream(shared_from_this());
}

void stream::deliver(chunk data) {
    buffered_ += data.size;
    received_.push_back(std::move(data));
    readReady_.notify();
}

// The first reset fixes the error. writeUnconfirmed_ stays untouched, so a pending write keeps
// waiting until the writer has let go of its buffer.
void stream::resetBy(error_code ec) {
    if (reset_) return;
    reset_ = true;
    resetError_ = ec;
    received_.clear();
    frontOffset_ = 0;
    buffered_ = 0;
    writeLeft_ = 0;
    finPending_ = false;
    readReady_.notify();
    writeReady_.notify();
}

// Unlike resetBy(), this keeps writeLeft_, so an unfinished write is seen as incomplete and
// returns endError_.
void stream::end(error_code ec) {
    if (ended_) return;
    ended_ = true;
    endError_ = ec;
    finPending_ = false;
    readReady_.notify();
    writeReady_.notify();
}

}  // namespace p2p::yamux
