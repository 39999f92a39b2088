#pragma once
// One yamux stream: a muxedStream whose frames share the session's connection.
//
// Contract, on top of byteStream's:
// - Runs on the session's executor only; no locks.
// - asyncWrite returns once every byte was handed to the connection or the stream failed.
//   It waits for the peer's window; the caller's buffer is read in place until it returns.
// - asyncCloseWrite sends FIN after the data written before it; reads go on until the
//   peer's FIN, which reads see as asio::error::eof once the data before it was read.
// - close() resets the stream (RST): both directions end, unread data is dropped and pending
//   operations complete with operation_aborted. A reset by the peer yields connection_reset.
// - When the session ends, data already received stays readable; after it, reads see eof if
//   the peer had sent FIN, else connection_reset (operation_aborted if we closed the session).
// - The stream holds a weak link to its session: a stream that outlives it only fails.

#include "p2p/core/connection.hpp"
#include "p2p/muxer/yamux/frame.hpp"
#include "p2p/muxer/yamux/notifier.hpp"

#include <chrono>
#include <deque>
#include <memory>

namespace p2p::yamux {

class session;

class stream : public muxedStream, public std::enable_shared_from_this<stream> {
public:
    // Made by the session only: streams are opened and accepted through it.
    stream(std::weak_ptr<session> owner, executor ex, uint32_t id, bool outbound);

    executor getExecutor() override { return executor_; }
    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override;
    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override;
    awaitable<error_code> asyncCloseWrite() override;
    void close() override;
    uint64_t id() const override { return id_; }

    // Flow-control state, observable for diagnostics and tests.
    size_t bufferedBytes() const { return buffered_; }   // received and not yet read
    uint32_t windowSize() const { return windowSize_; }  // receive window granted to the peer
    uint64_t sendWindow() const { return sendWindow_; }  // bytes we may send before an update

private:
    friend class session;

    struct chunk {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
    };

    void deliver(chunk data);
    void resetBy(error_code ec);  // ends both directions after a reset
    void end(error_code ec);      // the session ended
    error_code writeError() const;

    std::weak_ptr<session> session_;
    executor executor_;
    uint32_t id_;
    bool outbound_;
    notifier readReady_;
    notifier writeReady_;

    // Lifecycle.
    bool synSent_ = false;      // outbound: a frame carrying SYN went out
    bool ackOwed_ = false;      // inbound: our next frame carries ACK
    bool acked_ = false;        // outbound: the peer accepted (or the stream is gone)
    bool localFin_ = false;     // asyncCloseWrite was called
    bool finPending_ = false;   // FIN waits for the writer
    bool finInFlight_ = false;  // FIN is in the write being done
    bool finWritten_ = false;   // FIN went out
    bool remoteFin_ = false;    // the peer half-closed
    bool reset_ = false;        // reset by either side
    bool ended_ = false;        // the session ended
    bool retired_ = false;      // no longer in the session's table
    error_code resetError_;
    error_code endError_;

    // Receive side. Invariant: recvWindow_ + buffered_ + unreported_ == windowSize_, so the
    // bytes we hold never exceed the window we granted.
    std::deque<chunk> received_;
    size_t frontOffset_ = 0;  // bytes of received_.front() already read
    size_t buffered_ = 0;     // bytes in received_ not yet read
    uint32_t windowSize_ = initialWindow;
    uint64_t recvWindow_ = initialWindow;          // what the peer may still send
    uint64_t unreported_ = 0;                      // read but not yet granted back
    uint32_t pendingDelta_ = 0;                    // granted, waiting for the writer to send
    bool updateQueued_ = false;                    // a window update item is in the control queue
    std::chrono::steady_clock::time_point epoch_;  // when the last window update was granted
    // The buffer of a read waiting for data. The session's reader fills it straight from
    // the connection (no copy through received_) and sets readFilled_; while it does,
    // readTargetBusy_ keeps the read from returning, even after a reset.
    asio::mutable_buffer readTarget_;
    size_t readFilled_ = 0;
    bool readTargetBusy_ = false;

    // Send side: the one pending write, cut into frames by the session's writer.
    uint64_t sendWindow_ = initialWindow;
    const uint8_t* writeData_ = nullptr;
    size_t writeLeft_ = 0;           // bytes not yet cut into frames
    unsigned writeUnconfirmed_ = 0;  // frames cut but not yet written
    bool writeFailed_ = false;
    bool inReady_ = false;  // queued in the writer's round-robin list
};

}  // namespace p2p::yamux
