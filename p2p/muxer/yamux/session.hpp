#pragma once
// A yamux session (libp2p yamux spec) over one secured connection.
//
// 1. One reader coroutine decodes frames and dispatches them to streams.
// 2. One writer coroutine sends control frames (window updates, pings, resets) first, then
//    data round-robin over the streams that have bytes and window; small frames are
//    coalesced into one write, large payloads go out from the caller's buffer uncopied.
// 3. A keep-alive coroutine pings the peer and closes the session when it falls silent.
//
// Contract:
// - Everything runs on the connection's executor, one thread; no locks. Every pending
//   operation holds the session; the session runs until close() or until the connection
//   ends. Owners close explicitly.
// - Flow control: each stream starts with a 256 KiB window in each direction; we never
//   hold more unread bytes than the window we granted, and a peer that sends beyond it is
//   a protocol violation (go away with a protocol error, then close).
// - Bounds: concurrent streams, the backlog of inbound streams not yet accepted (beyond it
//   new streams are reset), outbound streams the peer has not acknowledged (opening waits),
//   the control frames waiting to be written (beyond it we stop reading the peer), pings.
// - Protocol violations close the session with a yamux::errc; the cause stays in
//   closeReason().

#include "p2p/core/connection.hpp"
#include "p2p/muxer/yamux/frame.hpp"
#include "p2p/muxer/yamux/notifier.hpp"
#include "p2p/muxer/yamux/stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace p2p::yamux {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

struct config {
    // Auto-tuning grows a stream's receive window up to this size. A window bounds the bytes
    // in flight, so throughput is at most window / RTT: 16 MiB at 100 ms RTT gives
    // 160 MiB/s, where the initial 256 KiB would give 2.5 MiB/s.
    uint32_t maxWindow = 16 * 1024 * 1024;
    // The windows of all streams together grow at most this much beyond 256 KiB each:
    // what one slow-reading peer can make us buffer on top of the initial windows.
    size_t maxWindowGrowth = 64 * 1024 * 1024;
    // A window doubles when its reader took half of it within 4 RTTs (or this long, if more):
    // the sender, not the reader, is then waiting for window updates.
    clock::duration minGrowthInterval = 5ms;
    size_t maxStreams = 1024;
    // Inbound streams not yet accepted; the yamux spec asks for at most 256.
    size_t acceptBacklog = 256;
    // Our streams the peer has not acknowledged yet; opening more waits.
    size_t maxUnackedOutbound = 256;
    // Data frames we send carry at most this many bytes, so streams take turns.
    uint32_t maxFrameSize = 256 * 1024;
    // Zero turns keep-alive off.
    clock::duration keepAliveInterval = 30s;
    clock::duration pingTimeout = 20s;
    // How long the go away of a closing session may take before the connection is closed.
    clock::duration closeTimeout = 3s;
    // Ping once at the start to learn the RTT that window auto-tuning uses.
    bool measureRtt = true;
};

// Control frames waiting to be written before the reader stops taking new frames: enough
// for a window update and a reset per stream plus pings and rejected streams.
inline constexpr size_t maxQueuedControl = 4096;
inline constexpr size_t maxOutstandingPings = 16;

class session : public muxedSession, public std::enable_shared_from_this<session> {
public:
    // Starts a session; `initiator` (the dialer) opens odd stream ids, the other side even.
    static std::shared_ptr<session> create(std::shared_ptr<byteStream> connection, bool initiator,
                                           config settings = {});

    session(std::shared_ptr<byteStream> connection, bool initiator, config settings);

    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncOpenStream() override;
    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncAcceptStream() override;
    // Resets every stream, sends a normal go away and closes the connection.
    void close() override;
    bool isClosed() const override { return closed_; }

    // Measures one round trip; errc::pingTimeout when the peer does not answer in time.
    awaitable<std::tuple<error_code, clock::duration>> asyncPing();

    executor getExecutor() const { return executor_; }
    // Why the session ended: operation_aborted after close(), the connection's error, a
    // protocol violation, errc::remoteProtocolError... Empty while open.
    error_code closeReason() const { return closeReason_; }
    std::optional<clock::duration> rtt() const { return rtt_; }
    size_t streamCount() const { return streams_.size(); }
    bool remoteGoingAway() const { return remoteGoAway_; }

private:
    friend class stream;

    struct controlItem {
        enum class kind { frame, streamUpdate, streamReset };
        kind what = kind::frame;
        frameHeader header;              // kind::frame
        std::shared_ptr<stream> target;  // the others: the header is made when written
    };

    struct pendingPing {
        explicit pendingPing(const executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        clock::time_point sent;
        bool answered = false;
        clock::duration rtt{};
    };

    void start();
    void shutdown(error_code reason, std::optional<goAwayCode> goAway);
    void closeConnection();

    // The loops take the session as a parameter so that it lives as long as they run.

    // Reader.
    awaitable<void> readLoop(std::shared_ptr<session> self);
    awaitable<error_code> readFrames();
    awaitable<error_code> fill(size_t count);
    // Payload bytes: first what the read buffer holds, then straight from the connection.
    awaitable<error_code> readPayload(uint8_t* out, size_t count);
    awaitable<error_code> discard(size_t count);
    awaitable<error_code> onData(frameHeader header);
    error_code onWindowUpdate(const frameHeader& header);
    void onPing(const frameHeader& header);
    error_code onGoAway(const frameHeader& header);
    error_code streamFor(const frameHeader& header, std::shared_ptr<stream>& out);
    void applyFlags(const std::shared_ptr<stream>& s, uint16_t flags);

    // Writer.
    awaitable<void> writeLoop(std::shared_ptr<session> self);
    void appendControl(std::vector<uint8_t>& batch);
    void appendStaged(std::vector<uint8_t>& batch);
    uint16_t takeOpeningFlags(stream& s);
    void confirm(std::vector<std::shared_ptr<stream>>& touched, error_code ec);

    // Called by streams.
    // Takes a small write whole into the staging buffer, so the writer sends it with others
    // in one batch and the caller goes on at once; false when it must take the normal path.
    bool stage(stream& s, std::span<const uint8_t> payload);
    void scheduleWrite(const std::shared_ptr<stream>& s);
    void resetStream(const std::shared_ptr<stream>& s);
    void onConsumed(const std::shared_ptr<stream>& s, size_t count);

    void queueFrame(const frameHeader& header);
    void queueStreamUpdate(const std::shared_ptr<stream>& s);
    void retire(stream& s);
    void retireIfDone(stream& s);
    clock::duration growthInterval() const;

    awaitable<void> keepAliveLoop(std::shared_ptr<session> self);
    awaitable<void> measureRtt(std::shared_ptr<session> self);

    std::shared_ptr<byteStream> connection_;
    executor executor_;
    bool initiator_;
    config config_;

    std::unordered_map<uint32_t, std::shared_ptr<stream>> streams_;
    std::deque<std::shared_ptr<stream>> acceptQueue_;
    uint64_t nextId_;           // our next stream id
    uint32_t maxRemoteId_ = 0;  // highest stream id the peer opened
    size_t unackedOutbound_ = 0;
    size_t windowGrowth_ = 0;  // sum over streams of windowSize_ - initialWindow

    bool closed_ = false;
    bool connectionClosed_ = false;
    bool remoteGoAway_ = false;
    error_code closeReason_;

    notifier acceptReady_;
    notifier openReady_;
    notifier writerWake_;
    // Frames of staged writes, ahead of everything else the writer sends next.
    std::vector<uint8_t> staged_;
    notifier controlDrained_;
    asio::steady_timer closeTimer_;
    asio::steady_timer keepAliveTimer_;

    // Write side.
    std::deque<controlItem> control_;
    std::deque<std::shared_ptr<stream>> ready_;

    // Read side: frames are parsed from here; payloads go straight into the buffer of a
    // waiting read, or into a chunk that the stream keeps.
    std::vector<uint8_t> readBuffer_;
    size_t readBegin_ = 0;
    size_t readEnd_ = 0;

    clock::time_point lastFrameAt_;  // when the peer's last frame header arrived

    std::unordered_map<uint32_t, std::shared_ptr<pendingPing>> pings_;
    uint32_t nextPingId_ = 0;
    std::optional<clock::duration> rtt_;
};

}  // namespace p2p::yamux
