#pragma once
// One QUIC connection: an ngtcp2_conn, its GnuTLS session, its streams and its one timer,
// put on the event loop the way ngtcp2's examples do:
// - the endpoint feeds received packets to onPacket (ngtcp2_conn_read_pkt), then calls flush;
// - the timer runs ngtcp2_conn_handle_expiry (loss detection, pacing, keep-alive, idle);
// - flush writes packets (ngtcp2_conn_writev_stream) until ngtcp2 has nothing more, the
//   congestion window or pacer says stop, or one send quantum is out; then re-arms the timer.
// Stream data is interleaved round-robin over the streams that have something to send.
//
// Closing: close() sends CONNECTION_CLOSE; a peer's CONNECTION_CLOSE, the idle timeout, a
// handshake timeout or a protocol error end it too. The session then lingers three PTOs
// (RFC 9000 section 10.2) to answer stray packets, and leaves its endpoint.
//
// Ownership: the endpoint holds the session until it ends, and the connection handle while
// it lives; stream handles reach it through weak pointers. Network thread only.

#include "p2p/core/connection.hpp"
#include "p2p/transport/quic/config.hpp"
#include "p2p/transport/quic/stream.hpp"
#include "p2p/transport/quic/tls_context.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace p2p::quic {

class endpoint;

class session : public std::enable_shared_from_this<session> {
public:
    enum class phase {
        handshaking,  // TLS handshake in progress
        established,  // handshake done, peer authenticated
        closing,      // we sent CONNECTION_CLOSE
        draining,     // the peer sent CONNECTION_CLOSE
        ended,        // gone from the endpoint
    };

    // A client connection to `remote`, which must authenticate as `expected`.
    static result<std::shared_ptr<session>> connect(std::shared_ptr<endpoint> owner,
                                                    const asio::ip::udp::endpoint& remote,
                                                    const peerId& expected);
    // A server connection for the client's first Initial packet, whose header is `hd`.
    static result<std::shared_ptr<session>> accept(std::shared_ptr<endpoint> owner,
                                                   const asio::ip::udp::endpoint& remote,
                                                   const ngtcp2_pkt_hd& hd);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // --- from the endpoint ---
    void onPacket(const ngtcp2_path& path, const ngtcp2_pkt_info& info, std::span<const uint8_t> packet);
    // Writes what is due and re-arms the timer.
    void flush();
    void onWritable();
    // The socket is gone: ends without sending anything.
    void abort(error_code why);
    // Marks the session for one flush after the endpoint's current read batch; false when it
    // is marked already.
    bool markForFlush() { return !std::exchange(markedForFlush_, true); }

    // --- from the connection handle ---
    // Completes once the handshake succeeded (peer verified) or failed.
    awaitable<error_code> asyncHandshake();
    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncOpenStream();
    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncAcceptStream();
    // Sends CONNECTION_CLOSE (no error) and ends every stream with operation_aborted.
    void close();
    bool isClosed() const { return phase_ >= phase::closing; }
    phase currentPhase() const { return phase_; }
    // Why the connection ended; empty while it is open.
    error_code endError() const { return endError_; }
    bool isServer() const { return server_; }
    // The connection IDs packets to us may carry.
    const std::vector<ngtcp2_cid>& ownCids() const { return ownCids_; }
    const peerId& localPeer() const;
    const peerId& remotePeer() const { return remote_.id; }
    std::shared_ptr<const publicKey> remotePublicKey() const { return remote_.key; }
    asio::ip::udp::endpoint localEndpoint() const;
    const asio::ip::udp::endpoint& remoteEndpoint() const { return remoteEndpoint_; }
    executor getExecutor() const { return ex_; }

    // --- from streams ---
    void streamReady(const std::shared_ptr<streamState>& stream);
    // The application read `n` bytes: the peer may send that much more.
    void streamConsumed(streamState& stream, size_t n);
    // close(): RESET_STREAM and STOP_SENDING.
    void streamReset(const std::shared_ptr<streamState>& stream);
    // The handle went away: reset whatever direction is unfinished.
    void streamAbandoned(const std::shared_ptr<streamState>& stream);

private:
    session(std::shared_ptr<endpoint> owner, const asio::ip::udp::endpoint& remote, bool server);
    error_code init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* originalDcid,
                    uint32_t version);
    struct callbacks;
    friend struct callbacks;

    // Packet writing.
    void writePackets();
    void scheduleWrite();
    bool sendBatch(const ngtcp2_addr& to, size_t size, size_t segment);
    void afterStreamWrite(streamState& stream, ngtcp2_ssize written, bool finOffered);
    void updateTimer();
    void onTimer();

    // Ending.
    void fail(int liberr);
    void closeWith(const ngtcp2_connection_close_error& reason, error_code why);
    void enterDraining();
    void endStreams(error_code why);
    void lingerThenEnd();
    void finish();

    // Handshake and stream events from ngtcp2 and GnuTLS.
    bool verifyCertificate(gnutls_session_t tls);
    int onHandshakeCompleted();
    std::shared_ptr<quicStream> newStream(int64_t id);
    std::shared_ptr<streamState> findStream(int64_t id) const;
    void discardReceived(streamState& stream);

    std::shared_ptr<endpoint> endpoint_;
    executor ex_;
    asio::ip::udp::endpoint remoteEndpoint_;
    bool server_;
    config config_;
    phase phase_ = phase::handshaking;
    error_code endError_;
    // What the certificate check or the peer told us, kept for the error we report.
    error_code handshakeFailure_;

    ngtcp2_crypto_conn_ref connRef_{};
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    std::optional<peerId> expected_;
    tls::verifiedPeer remote_;
    std::vector<ngtcp2_cid> ownCids_;  // connection IDs routed to us by the endpoint

    asio::steady_timer timer_;
    ngtcp2_tstamp armedExpiry_ = 0;  // when the armed timer fires; 0 when none is armed
    bool writeScheduled_ = false;
    bool markedForFlush_ = false;
    std::vector<uint8_t> txBuffer_;
    // Packets the socket refused (EAGAIN), sent before anything else once it is writable.
    std::vector<uint8_t> blocked_;
    size_t blockedSegment_ = 0;
    ngtcp2_sockaddr_union blockedTo_{};
    ngtcp2_socklen blockedToLength_ = 0;
    std::vector<uint8_t> closePacket_;
    size_t closeRepeats_ = 0;

    std::unordered_map<int64_t, std::shared_ptr<streamState>> streams_;
    std::deque<std::shared_ptr<streamState>> sendQueue_;
    std::deque<std::shared_ptr<quicStream>> acceptQueue_;
    asio::steady_timer handshakeWake_;
    asio::steady_timer openWake_;
    asio::steady_timer acceptWake_;
};

}  // namespace p2p::quic
