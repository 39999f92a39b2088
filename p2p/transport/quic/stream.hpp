#pragma once
// One bidirectional QUIC stream as a muxedStream (RFC 9000 section 2). Reads and writes go
// through small buffers on our side; flow control is QUIC's own:
// - received bytes wait in `received` until read, and the peer gets more credit (MAX_STREAM_DATA,
//   MAX_DATA) only as the application reads, so a slow reader holds the sender back;
// - asyncWrite queues bytes for the session's packet writer and waits while more than the
//   configured send buffer is still unsent; sent bytes stay queued until acknowledged.
// asyncCloseWrite sends FIN after the queued bytes; close() sends RESET_STREAM and
// STOP_SENDING. A stream dropped without close() is reset on whichever side was not finished,
// so an abandoned stream gives its flow-control credit and its slot back; one dropped after
// asyncCloseWrite still delivers what was written.
//
// Thread affinity: the session's network thread only. One read and one write at a time.

#include "p2p/core/connection.hpp"
#include "p2p/transport/quic/chunk_queue.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace p2p::quic {

class session;

// The shared state of one stream, owned by the session (until ngtcp2 forgets the stream) and
// by the stream's handle. Plain data: the session and the handle keep its rules.
struct streamState {
    streamState(int64_t streamId, const executor& ex, size_t sendLimit);

    int64_t id;

    // Receiving.
    chunkQueue received;
    bool finReceived = false;
    bool resetReceived = false;
    // A reader waiting on an empty queue gets bytes copied straight into its buffer.
    std::span<uint8_t> readTarget;
    size_t delivered = 0;
    asio::steady_timer readWake;

    // Sending: `sending` holds sent-but-unacknowledged bytes, then unsent ones.
    chunkQueue sending;
    size_t sentBytes = 0;  // bytes at the front of `sending` already handed to ngtcp2
    size_t sendLimit;      // unsent bytes asyncWrite may queue
    bool finQueued = false;
    bool finSent = false;
    bool writeStopped = false;  // the peer sent STOP_SENDING: nothing more will be sent
    bool inSendQueue = false;   // listed in the session's queue of streams with data to send
    asio::steady_timer writeWake;

    bool reset = false;   // close() was called (or the handle dropped with work pending)
    bool gone = false;    // ngtcp2 has closed the stream
    error_code endError;  // set when the connection ends under the stream

    size_t unsent() const { return sending.size() - sentBytes; }
    bool wantsToSend() const {
        return !reset && !writeStopped && !gone && (unsent() > 0 || (finQueued && !finSent));
    }
    void wakeReader() { readWake.cancel(); }
    void wakeWriter() { writeWake.cancel(); }
};

class quicStream final : public muxedStream, public std::enable_shared_from_this<quicStream> {
public:
    quicStream(std::weak_ptr<session> owner, std::shared_ptr<streamState> state, executor ex);
    ~quicStream() override;

    uint64_t id() const override { return static_cast<uint64_t>(state_->id); }
    executor getExecutor() override { return ex_; }
    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override;
    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override;
    awaitable<error_code> asyncCloseWrite() override;
    void close() override;

private:
    std::weak_ptr<session> session_;
    std::shared_ptr<streamState> state_;
    executor ex_;
};

}  // namespace p2p::quic
