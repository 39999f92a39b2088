/*
 * Drives one ngtcp2 connection and its GnuTLS session from handshake to end. Packets enter through
 * onPacket, the C callbacks turn them into stream state and wake-ups, and writePackets turns
 * queued stream data and ngtcp2's own frames into batches for the endpoint. One timer serves
 * ngtcp2's deadlines and later the linger after a close. phase_ only moves forward, through
 * handshaking, established, closing or draining, and ended, and comparisons with
 * phase::established depend on that order. Each ending runs endStreams, which fixes the error and
 * wakes the waiters; finish then leaves the endpoint, while abort serves an endpoint that is
 * closing itself.
 */
#include "p2p/transport/quic/session.hpp"

#include "p2p/core/log.hpp"
#include "p2p/transport/quic/endpoint.hpp"
#include "p2p/transport/quic/errors.hpp"
#include "p2p/transport/quic/wake.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace p2p::quic {

namespace {

// UDP_SEGMENT takes at most 64 segments, and one send at most a maximum-size UDP datagram.
constexpr size_t maxSegmentsPerSend = 64;
// 65535 less 20 bytes of IPv4 header and 8 of UDP header.
constexpr size_t maxBytesPerSend = 65507;
// The closest a timer is set ahead of now (see updateTimer).
constexpr ngtcp2_duration timerSlack = NGTCP2_MILLISECONDS;

// ngtcp2 needs timestamps that never run backwards. The steady clock is also the timer's clock, so
// toTimePoint can turn an expiry straight into a deadline.
ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

asio::steady_timer::time_point toTimePoint(ngtcp2_tstamp ts) {
    return asio::steady_timer::time_point(
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::nanoseconds(ts)));
}

// ngtcp2 counts in nanoseconds: 30 ms becomes 30,000,000.
ngtcp2_duration toDuration(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

// The length must not exceed NGTCP2_MAX_CIDLEN, the size of the array inside ngtcp2_cid.
bool randomCid(ngtcp2_cid& cid, size_t length) {
    cid.datalen = length;
    return gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, length) == 0;
}

// Compares the raw address bytes. A false mismatch would only split a batch in two, so an exact
// comparison by field is not needed.
bool sameAddress(const ngtcp2_addr& a, const ngtcp2_sockaddr_union& b, ngtcp2_socklen bLength) {
    return a.addrlen == bLength && std::memcmp(a.addr, &b, bLength) == 0;
}

// What a local library error means for the connection.
error_code errorFor(int liberr) {
    // Failures on our own side are listed; the rest are put down to the peer.
    switch (liberr) {
        case NGTCP2_ERR_NOMEM:
        case NGTCP2_ERR_CALLBACK_FAILURE:
        case NGTCP2_ERR_INTERNAL:
        case NGTCP2_ERR_PKT_NUM_EXHAUSTED:
            return errc::libraryFailure;
        default:
            return errc::protocolViolation;
    }
}

}  // namespace

// The C callbacks ngtcp2 and GnuTLS call; `user_data` is always the session.
struct session::callbacks {
    static session& of(void* user) { return *static_cast<session*>(user); }

    // conn_ is read at the time of the call, so connRef_ can be set up before the connection
    // exists.
    static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<session*>(ref->user_data)->conn_;
    }

    // Runs inside the TLS handshake. A non-zero result makes GnuTLS abort it, while the precise
    // reason stays in handshakeFailure_ for onPacket to report.
    static int verify(gnutls_session_t tls) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(tls));
        return static_cast<session*>(ref->user_data)->verifyCertificate(tls) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    }

    static void rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
        // Only for values that need no secrecy (ngtcp2 says so); NONCE is the fast generator.
        (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
    }

    // The reset token is computed from the endpoint's secret and the ID, so it need not be stored.
    // The ID is recorded in ownCids_ and in the endpoint's routing table; without the latter,
    // packets using it would be dropped.
    static int getNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
        auto& self = of(user);
        auto secret = self.endpoint_->resetSecret();
        if (!randomCid(*cid, length) ||
            ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        self.ownCids_.push_back(*cid);
        self.endpoint_->addCid(*cid, &self);
        return 0;
    }

    static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
        auto& self = of(user);
        std::erase_if(self.ownCids_, [&](const ngtcp2_cid& own) { return ngtcp2_cid_eq(&own, cid) != 0; });
        self.endpoint_->removeCid(*cid);
        return 0;
    }

    static int handshakeCompleted(ngtcp2_conn*, void* user) { return of(user).onHandshakeCompleted(); }

    // Puts bytes straight into a waiting reader's buffer when it can and queues the rest. With
    // 1000 bytes and a 600-byte target, 600 are delivered and their flow-control credit returned;
    // the other 400 wait in received.
    static int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                              size_t length, void* user, void*) {
        auto stream = of(user).findStream(id);
        if (!stream || stream->reset || stream->resetReceived) {
            // Nobody will read these bytes: give the credit straight back.
            ngtcp2_conn_extend_max_stream_offset(conn, id, length);
            ngtcp2_conn_extend_max_offset(conn, length);
            return 0;
        }
        std::span<const uint8_t> bytes(data, length);
        // The direct path needs an empty queue, or newer bytes would overtake older ones.
        if (!bytes.empty() && !stream->readTarget.empty() && stream->received.empty()) {
            size_t n = std::min(bytes.size(), stream->readTarget.size());
            std::memcpy(stream->readTarget.data(), bytes.data(), n);
            stream->readTarget = stream->readTarget.subspan(n);
            stream->delivered += n;
            bytes = bytes.subspan(n);
            ngtcp2_conn_extend_max_stream_offset(conn, id, n);
            ngtcp2_conn_extend_max_offset(conn, n);
            stream->wakeReader();
        }
        if (!bytes.empty()) {
            // No credit is returned for queued bytes; streamConsumed does that when they are read.
            // This is what slows down a peer that sends faster than we read.
            stream->received.append(bytes);
            stream->wakeReader();
        }
        // A FIN may come without data, so it is handled apart from the bytes.
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
            stream->finReceived = true;
            stream->wakeReader();
        }
        return 0;
    }

    static int ackedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t length, void* user, void*) {
        // Acknowledgements arrive in offset order without gaps, so they free the front.
        if (auto stream = of(user).findStream(id)) {
            // sentBytes is the length of the front part of sending that ngtcp2 has taken and the
            // peer has not acknowledged. With 5000 there, an acknowledgement of 1200 frees 1200
            // and leaves 3800. The minimum covers a queue that was cleared earlier.
            size_t n = std::min<size_t>(length, stream->sentBytes);
            stream->sending.consume(n);
            stream->sentBytes -= n;
        }
        return 0;
    }

    static int streamOpen(ngtcp2_conn*, int64_t id, void* user) {
        auto& self = of(user);
        if (!ngtcp2_is_bidi_stream(id)) return 0;  // we allow the peer no unidirectional streams
        self.acceptQueue_.push_back(self.newStream(id));
        self.acceptWake_.cancel();
        return 0;
    }

    // The last event for a stream: it leaves streams_, but its handle may still share the state,
    // so the flags set here tell later reads and writes how it ended.
    static int streamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
        auto& self = of(user);
        if (auto it = self.streams_.find(id); it != self.streams_.end()) {
            auto stream = it->second;
            self.streams_.erase(it);
            stream->gone = true;
            // Without a FIN, a reader would wait for data that cannot come, so the end is shown as
            // a reset. The write side is treated likewise if our FIN never went out.
            if (!stream->finReceived) stream->resetReceived = true;
            if (!stream->finSent) stream->writeStopped = true;
            // ngtcp2 holds no more pointers into the send queue.
            stream->sending.clear();
            stream->sentBytes = 0;
            stream->wakeReader();
            stream->wakeWriter();
        }
        // A finished peer stream makes room for another (RFC 9000 section 4.6).
        if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) {
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        }
        return 0;
    }

    // Only connection credit is returned: the peer sends nothing more on this stream, so its own
    // window no longer matters.
    static int streamReset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t, void* user, void*) {
        if (auto stream = of(user).findStream(id)) {
            stream->resetReceived = true;
            // Unread bytes will never be read: return their connection credit.
            ngtcp2_conn_extend_max_offset(conn, stream->received.size());
            stream->received.clear();
            stream->wakeReader();
        }
        return 0;
    }

    // Wakes asyncOpenStream, which waits here when the peer's stream limit is used up.
    static int extendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* user) {
        of(user).openWake_.cancel();
        return 0;
    }

    // Queues a stream again after writePackets dropped it for lack of stream credit.
    static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
        auto& self = of(user);
        if (auto stream = self.findStream(id)) self.streamReady(stream);
        return 0;
    }

    // The two roles differ in how the first Initial is handled and in Retry, which only clients
    // receive. Designated initialisers must follow the declaration order of ngtcp2_callbacks, so
    // new entries belong at their place there.
    static constexpr ngtcp2_callbacks table(bool server) {
        return ngtcp2_callbacks{
            .client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb,
            .recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr,
            .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
            .handshake_completed = handshakeCompleted,
            .recv_version_negotiation = nullptr,
            .encrypt = ngtcp2_crypto_encrypt_cb,
            .decrypt = ngtcp2_crypto_decrypt_cb,
            .hp_mask = ngtcp2_crypto_hp_mask_cb,
            .recv_stream_data = recvStreamData,
            .acked_stream_data_offset = ackedStreamDataOffset,
            .stream_open = streamOpen,
            .stream_close = streamClose,
            .recv_stateless_reset = nullptr,
            .recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb,
            .extend_max_local_streams_bidi = extendMaxLocalStreamsBidi,
            .extend_max_local_streams_uni = nullptr,
            .rand = rand,
            .get_new_connection_id = getNewConnectionId,
            .remove_connection_id = removeConnectionId,
            .update_key = ngtcp2_crypto_update_key_cb,
            .path_validation = nullptr,
            .select_preferred_addr = nullptr,
            .stream_reset = streamReset,
            .extend_max_remote_streams_bidi = nullptr,
            .extend_max_remote_streams_uni = nullptr,
            .extend_max_stream_data = extendMaxStreamData,
            .dcid_status = nullptr,
            .handshake_confirmed = nullptr,
            .recv_new_token = nullptr,
            .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
            .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
            .recv_datagram = nullptr,
            .ack_datagram = nullptr,
            .lost_datagram = nullptr,
            .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
            .stream_stop_sending = nullptr,
            .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
            .recv_rx_key = nullptr,
            .recv_tx_key = nullptr,
            .early_data_rejected = nullptr,
        };
    }
};

// owner is moved into endpoint_, so the other members are initialised from endpoint_. That needs
// endpoint_ to be declared ahead of them.
session::session(std::shared_ptr<endpoint> owner, const asio::ip::udp::endpoint& remote, bool server)
    : endpoint_(std::move(owner)),
      ex_(endpoint_->getExecutor()),
      remoteEndpoint_(remote),
      server_(server),
      config_(endpoint_->settings()),
      timer_(endpoint_->getExecutor()),
      handshakeWake_(makeWake(endpoint_->getExecutor())),
      openWake_(makeWake(endpoint_->getExecutor())),
      acceptWake_(makeWake(endpoint_->getExecutor())) {}

// The connection goes first because it holds the TLS handle. Either may be null after init failed
// halfway.
session::~session() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

result<std::shared_ptr<session>> session::connect(std::shared_ptr<endpoint> owner,
                                                  const asio::ip::udp::endpoint& remote,
                                                  const peerId& expected) {
    std::shared_ptr<session> self(new session(std::move(owner), remote, false));
    // Set before the handshake starts, so verifyCertificate can reject another peer. accept leaves
    // it unset and takes any peer with a valid certificate.
    self->expected_ = expected;
    ngtcp2_cid dcid, scid;
    // The client picks the server's first connection ID too (RFC 9000 section 7.2).
    if (!randomCid(dcid, 18) || !randomCid(scid, endpoint::cidLength))
        return make_error_code(errc::libraryFailure);
    if (auto ec = self->init(dcid, scid, nullptr, NGTCP2_PROTO_VER_V1)) return ec;
    // Adopted only once init has succeeded: a session that fails earlier was never routable and is
    // simply destroyed on return.
    self->endpoint_->adoptSession(self);
    return self;
}

result<std::shared_ptr<session>> session::accept(std::shared_ptr<endpoint> owner,
                                                 const asio::ip::udp::endpoint& remote,
                                                 const ngtcp2_pkt_hd& hd) {
    std::shared_ptr<session> self(new session(std::move(owner), remote, true));
    ngtcp2_cid scid;
    if (!randomCid(scid, endpoint::cidLength)) return make_error_code(errc::libraryFailure);
    // The roles swap: the client's source ID is where our packets go. The destination ID it made
    // up is passed along as the original one.
    if (auto ec = self->init(hd.scid, scid, &hd.dcid, hd.version)) return ec;
    self->endpoint_->adoptSession(self);
    return self;
}

// Builds the ngtcp2 connection first, then the TLS session, and links the two. A null originalDcid
// goes with the client role. After a failure the destructor frees whatever exists.
error_code session::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* originalDcid,
                         uint32_t version) {
    connRef_ = {callbacks::getConn, this};
    auto table = callbacks::table(server_);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as the timestamps in later calls.
    settings.initial_ts = now();
    switch (config_.congestionControl) {
        case config::congestion::reno:
            settings.cc_algo = NGTCP2_CC_ALGO_RENO;
            break;
        case config::congestion::cubic:
            settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
            break;
        case config::congestion::bbr:
            settings.cc_algo = NGTCP2_CC_ALGO_BBR;
            break;
        case config::congestion::bbr2:
            settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
            break;
    }
    // Upper bounds for window auto-tuning; the transport parameters below set the sizes the
    // windows start with.
    settings.max_window = config_.maxConnectionWindow;
    settings.max_stream_window = config_.maxStreamWindow;
    settings.handshake_timeout = toDuration(config_.handshakeTimeout);

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Local and remote tell who opened the stream. Both kinds start with the same receive window.
    params.initial_max_stream_data_bidi_local = config_.streamWindow;
    params.initial_max_stream_data_bidi_remote = config_.streamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = config_.connectionWindow;
    params.initial_max_streams_bidi = config_.maxIncomingStreams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = toDuration(config_.idleTimeout);
    params.active_connection_id_limit = 8;
    // Connections stay on the path they were made on; NAT rebinding is still followed.
    params.disable_active_migration = 1;

    ngtcp2_path path{endpoint_->localAddr(),
                     {const_cast<ngtcp2_sockaddr*>(remoteEndpoint_.data()),
                      static_cast<ngtcp2_socklen>(remoteEndpoint_.size())},
                     nullptr};
    int rv;
    if (server_) {
        // The client compares this with the ID it first sent and fails the handshake if they
        // differ.
        params.original_dcid = *originalDcid;
        params.stateless_reset_token_present = 1;
        if (gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token,
                       sizeof(params.stateless_reset_token)) != 0) {
            return errc::libraryFailure;
        }
        rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &table, &settings, &params, nullptr,
                                    this);
    } else {
        rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &table, &settings, &params, nullptr,
                                    this);
    }
    if (rv != 0) {
        // Keeps the destructor from deleting a connection that was never created.
        conn_ = nullptr;
        return errc::libraryFailure;
    }
    auto tls = endpoint_->tls()->newSession(server_, &connRef_, callbacks::verify);
    if (!tls) return tls.error();
    tls_ = *tls;
    // ngtcp2 only borrows the TLS session; this object frees it.
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    if (config_.keepAlive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(conn_, toDuration(config_.keepAlive));

    // adoptSession reads this list right after init, so it must be complete here.
    ownCids_.push_back(scid);
    // Until the client learns our connection ID it keeps using the one it made up.
    if (originalDcid) ownCids_.push_back(*originalDcid);
    return {};
}

const peerId& session::localPeer() const {
    return endpoint_->tls()->localPeer();
}

asio::ip::udp::endpoint session::localEndpoint() const {
    return endpoint_->localEndpoint();
}

// --- Receiving and timers ---

void session::onPacket(const ngtcp2_path& path, const ngtcp2_pkt_info& info,
                       std::span<const uint8_t> packet) {
    if (phase_ == phase::closing) {
        // Repeat our CONNECTION_CLOSE, ever more sparingly (RFC 9000 section 10.2.1).
        ++closeRepeats_;
        // n & (n - 1) is zero just for powers of two: packets 1, 2, 4 and 8 are answered, 3 and 5
        // to 7 are not. An empty closePacket_ means no close packet could be built.
        if (!closePacket_.empty() && (closeRepeats_ & (closeRepeats_ - 1)) == 0) {
            (void)endpoint_->send(path.remote, closePacket_.data(), closePacket_.size(), closePacket_.size());
        }
        return;
    }
    // While draining, and after the end, packets are ignored.
    if (phase_ > phase::established) return;
    // The callbacks run inside this call and must not close the connection under it, which is why
    // the endpoint posts its close calls. Success sends nothing here; the endpoint flushes after
    // the batch.
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), now());
    switch (rv) {
        case 0:
            return;
        case NGTCP2_ERR_DRAINING:
            enterDraining();
            return;
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
            // ngtcp2 tells a server to forget the connection without a word.
            endStreams(errc::handshakeFailed);
            // No linger, as there is no close packet to repeat. endStreams comes first because
            // finish would otherwise record closedByPeer.
            finish();
            return;
        case NGTCP2_ERR_CRYPTO: {
            ngtcp2_connection_close_error reason;
            ngtcp2_connection_close_error_default(&reason);
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &reason, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
            // The TLS alert goes to the peer, while local callers get the more exact cause, such
            // as peerIdMismatch, if a check recorded one.
            closeWith(reason, handshakeFailure_ ? handshakeFailure_ : make_error_code(errc::handshakeFailed));
            return;
        }
        default:
            fail(rv);
            return;
    }
}

void session::flush() {
    markedForFlush_ = false;
    writePackets();
}

void session::onTimer() {
    // Zero means that no deadline is armed, so updateTimer will set a new one.
    armedExpiry_ = 0;
    // In these phases the timer is the one from lingerThenEnd, and its expiry ends the session.
    if (phase_ == phase::closing || phase_ == phase::draining) {
        finish();
        return;
    }
    if (phase_ == phase::ended) return;
    int rv = ngtcp2_conn_handle_expiry(conn_, now());
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        // Silence from the peer: nothing to tell it (RFC 9000 section 10.1).
        bool handshaking = phase_ == phase::handshaking || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT;
        endStreams(handshaking ? errc::handshakeTimeout : errc::idleTimeout);
        finish();
        return;
    }
    if (rv != 0) {
        fail(rv);
        return;
    }
    // An expiry can make a probe, a lost packet or a delayed ACK due; handle_expiry only notes it,
    // and the packets are written here.
    writePackets();
}

void session::updateTimer() {
    if (phase_ > phase::established) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return;
    // Every arming costs a system call (timerfd). On a short path the expiry moves on almost
    // every packet (ACK delay is RTT/8, loss timers a fraction of the RTT), so timers are
    // never set closer than timerSlack: ngtcp2 sends paced packets up to 1 ms early anyway,
    // and ACKs that matter go out with the packets we write after each read.
    expiry = std::max(expiry, now() + timerSlack);
    // A timer that fires no later than needed stays; if it fires early, handle_expiry finds
    // nothing due and the timer is armed again.
    if (armedExpiry_ != 0 && armedExpiry_ <= expiry) return;
    // Reached when nothing is armed or the deadline moved forward, say from 15 ms ahead to 8.
    // expires_at cancels the old wait, whose handler then returns at its error check.
    armedExpiry_ = expiry;
    timer_.expires_at(toTimePoint(expiry));
    // The weak pointer lets a session be destroyed while its timer is still pending.
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;  // re-armed or cancelled
        if (auto self = weak.lock()) self->onTimer();
    });
}

// --- Sending ---

void session::scheduleWrite() {
    // Any number of calls before the posted handler runs lead to one write. Posting also matters
    // because callers such as extendMaxStreamData run inside ngtcp2, where writing packets is not
    // allowed.
    if (writeScheduled_ || phase_ > phase::established) return;
    writeScheduled_ = true;
    asio::post(getExecutor(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            // Cleared before writing, since writePackets may need to schedule the next round
            // itself.
            self->writeScheduled_ = false;
            self->writePackets();
        }
    });
}

void session::writePackets() {
    if (phase_ > phase::established || !conn_) return;
    // A batch the socket refused is still waiting. onWritable sends it and then resumes here, so
    // new packets do not overtake it; the timer keeps running for timeouts.
    if (!blocked_.empty()) {
        updateTimer();
        return;
    }
    auto self = shared_from_this();  // a failure below may end the session
    const size_t maxPayload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    // Packets allowed in this call: a quantum of 12,000 bytes at 1200 per packet gives 10. At
    // least one is allowed, so a small quantum cannot stall the connection.
    const size_t quantum = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / maxPayload);
    // With 1200-byte packets, 65507 / 1200 gives 54, below the limit of 64, so a batch holds 54
    // packets or 64,800 bytes.
    const size_t perSend = std::max<size_t>(1, std::min(maxSegmentsPerSend, maxBytesPerSend / maxPayload));
    if (txBuffer_.size() < perSend * maxPayload) txBuffer_.resize(perSend * maxPayload);

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp ts = now();

    size_t packets = 0;
    size_t batched = 0;     // packets in txBuffer_
    size_t batchBytes = 0;  // their bytes
    size_t segment = 0;     // size of the first; all but the last must have it
    ngtcp2_sockaddr_union batchTo{};
    ngtcp2_socklen batchToLength = 0;
    bool quantumUsed = false;

    // False means that sendBatch kept the bytes and asked for a wake-up, so callers must stop
    // writing and return.
    auto sendBatched = [&](size_t bytes) {
        bool sent = sendBatch(ngtcp2_addr{&batchTo.sa, batchToLength}, bytes, segment);
        batched = 0;
        batchBytes = 0;
        return sent;
    };

    for (;;) {
        // inSendQueue mirrors membership in the queue and must change with it; streamReady relies
        // on it to queue a stream only once.
        while (!sendQueue_.empty() && !sendQueue_.front()->wantsToSend()) {
            sendQueue_.front()->inSendQueue = false;
            sendQueue_.pop_front();
        }
        std::shared_ptr<streamState> stream;
        int64_t streamId = -1;
        ngtcp2_vec vecs[16];
        size_t vecCount = 0;
        // Lets ngtcp2 keep a packet open after one stream's data, so that small writes of several
        // streams share it.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        bool finOffered = false;
        // Without connection credit only a bare FIN is worth offering, as it carries no bytes.
        // With no stream chosen, the ID stays -1 and ngtcp2 writes just its own frames, such as
        // ACKs.
        if (!sendQueue_.empty() &&
            (sendQueue_.front()->unsent() == 0 || ngtcp2_conn_get_max_data_left(conn_) > 0)) {
            stream = sendQueue_.front();
            streamId = stream->id;
            std::span<const uint8_t> pieces[16];
            // Starts behind the bytes already taken and returns at most 16 pieces. ngtcp2 keeps
            // these pointers until the data is acknowledged, so the queue must not move or free
            // the bytes before that.
            vecCount = stream->sending.pieces(stream->sentBytes, pieces);
            size_t offered = 0;
            for (size_t i = 0; i < vecCount; ++i) {
                vecs[i] = {const_cast<uint8_t*>(pieces[i].data()), pieces[i].size()};
                offered += pieces[i].size();
            }
            // FIN may go only with the last byte. If 16 pieces do not cover all unsent data, it
            // waits for a later round.
            if (stream->finQueued && offered == stream->unsent()) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                finOffered = true;
            }
        }

        ngtcp2_ssize written = -1;
        // A positive result is the size of a finished packet, zero means nothing can be sent now,
        // and the negative codes below mostly ask for another round. written stays -1 if no STREAM
        // frame was added, unlike 0 for an empty one.
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, txBuffer_.data() + batchBytes,
                                                   maxPayload, &written, flags, streamId, vecs, vecCount, ts);
        if (n < 0) {
            switch (n) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    // Out of stream credit: MAX_STREAM_DATA will queue it again.
                    stream->inSendQueue = false;
                    sendQueue_.pop_front();
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    // The peer sent STOP_SENDING, or the stream is already over.
                    stream->writeStopped = true;
                    stream->wakeWriter();
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    // The data was taken but the packet is still open, so it is not counted yet;
                    // the next round adds to it or finishes it.
                    afterStreamWrite(*stream, written, finOffered);
                    if (written <= 0 && !finOffered) {
                        // Nothing of this stream fit; let the packet close with the others.
                        stream->inSendQueue = false;
                        sendQueue_.pop_front();
                    }
                    continue;
                default:
                    // Finished packets go out before fail writes its CONNECTION_CLOSE.
                    if (batched > 0) sendBatched(batchBytes);
                    fail(static_cast<int>(n));
                    return;
            }
        }
        if (stream && written >= 0) afterStreamWrite(*stream, written, finOffered);
        if (n == 0) break;  // congestion window or pacing: the timer brings us back

        // One more packet at txBuffer_ + batchBytes. GSO needs equal segments (the last may be
        // shorter) to one address; otherwise the batch so far goes first.
        size_t size = static_cast<size_t>(n);
        // With a segment of 1200, packets of 1200, 1200 and 700 form one batch. A packet of 1300
        // cannot join, so what was collected is sent first.
        if (batched > 0 && (size > segment || !sameAddress(ps.path.remote, batchTo, batchToLength))) {
            size_t previous = batchBytes;
            // If the socket refuses the batch, the new packet is lost with it; QUIC's loss
            // recovery resends what it carried.
            if (!sendBatched(previous)) return;
            // The new packet was written behind the old batch and becomes the first of the next.
            // The two ranges can overlap when it is longer than that batch, hence memmove.
            std::memmove(txBuffer_.data(), txBuffer_.data() + previous, size);
        }
        if (batched == 0) {
            // The first packet fixes the segment size and the address. The address is copied
            // because ps is overwritten by the next write.
            segment = size;
            batchToLength = ps.path.remote.addrlen;
            std::memcpy(&batchTo, ps.path.remote.addr, batchToLength);
        }
        batchBytes += size;
        ++batched;
        ++packets;
        if (stream && !sendQueue_.empty() && sendQueue_.front() == stream && sendQueue_.size() > 1) {
            // Round-robin: the next packet serves the next stream.
            sendQueue_.pop_front();
            sendQueue_.push_back(stream);
        }
        // A packet shorter than the segment must be the last of its batch, so it sends the batch
        // just as a full one does.
        if ((batched == perSend || size < segment) && !sendBatched(batchBytes)) return;
        if (packets >= quantum) {
            quantumUsed = true;
            break;
        }
    }
    if (batched > 0 && !sendBatched(batchBytes)) return;
    // Tells ngtcp2 when this burst left, from which it computes the pacing of the next one.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // A full quantum may leave more to send; let received packets in first.
    if (quantumUsed) scheduleWrite();
    updateTimer();
}

// Returns false only when the socket is full. The packets are then kept, since ngtcp2 already
// counts them as sent, and writing stops until onWritable.
bool session::sendBatch(const ngtcp2_addr& to, size_t size, size_t segment) {
    auto ec = endpoint_->send(to, txBuffer_.data(), size, segment);
    if (ec != asio::error::would_block) return true;
    blocked_.assign(txBuffer_.data(), txBuffer_.data() + size);
    blockedSegment_ = segment;
    blockedToLength_ = to.addrlen;
    // Copied, because the address belongs to the local variables of writePackets.
    std::memcpy(&blockedTo_, to.addr, to.addrlen);
    ngtcp2_conn_update_pkt_tx_time(conn_, now());
    endpoint_->waitWritable(shared_from_this());
    updateTimer();
    return false;
}

void session::onWritable() {
    // The session may have been closed between the request and this call; the kept packets are
    // then of no use.
    if (blocked_.empty() || phase_ > phase::established) {
        blocked_.clear();
        return;
    }
    auto ec = endpoint_->send(ngtcp2_addr{&blockedTo_.sa, blockedToLength_}, blocked_.data(), blocked_.size(),
                              blockedSegment_);
    if (ec == asio::error::would_block) {
        endpoint_->waitWritable(shared_from_this());
        return;
    }
    // Must be empty before writePackets, which otherwise returns without writing.
    blocked_.clear();
    writePackets();
}

void session::afterStreamWrite(streamState& stream, ngtcp2_ssize written, bool finOffered) {
    // A negative count means no stream frame was written, so nothing may change, not even the FIN
    // state.
    if (written < 0) return;
    size_t before = stream.unsent();
    stream.sentBytes += static_cast<size_t>(written);
    if (finOffered && stream.unsent() == 0) stream.finSent = true;
    // Wake a waiting writer only once half the buffer is free, so it refills in large steps.
    size_t half = stream.sendLimit / 2;
    // Comparing before and after makes the wake-up happen once per crossing: with a limit of 64
    // KiB, going from 40 to 30 KiB unsent wakes the writer, going on to 20 does not.
    if (before > half && stream.unsent() <= half) stream.wakeWriter();
}

// --- Streams ---

std::shared_ptr<quicStream> session::newStream(int64_t id) {
    auto state = std::make_shared<streamState>(id, getExecutor(), config_.streamSendBuffer);
    streams_[id] = state;
    // The session's map and the handle share the state, but the handle holds the session only
    // weakly, so an open stream does not keep a finished session alive.
    return std::make_shared<quicStream>(weak_from_this(), std::move(state), getExecutor());
}

std::shared_ptr<streamState> session::findStream(int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

// Called when a stream may have something to send. The write is scheduled even if the stream is
// not queued, as other frames may be due.
void session::streamReady(const std::shared_ptr<streamState>& stream) {
    if (phase_ > phase::established) return;
    if (!stream->inSendQueue && stream->wantsToSend()) {
        stream->inSendQueue = true;
        sendQueue_.push_back(stream);
    }
    scheduleWrite();
}

// Returns credit for bytes taken from the received queue, on both the stream and the connection.
// Bytes copied directly by recvStreamData were credited there and must not be counted here again.
void session::streamConsumed(streamState& stream, size_t n) {
    if (n == 0 || phase_ > phase::established) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    // The window update may be what the peer is waiting for.
    scheduleWrite();
}

void session::discardReceived(streamState& stream) {
    size_t n = stream.received.size();
    stream.received.clear();
    // Connection credit is shared by all streams: if these bytes were not returned, each discarded
    // stream would shrink the window for the others.
    if (n > 0 && phase_ <= phase::established) ngtcp2_conn_extend_max_offset(conn_, n);
}

void session::streamReset(const std::shared_ptr<streamState>& stream) {
    // ngtcp2 no longer knows a stream that is gone, so only local data is dropped.
    if (phase_ > phase::established || stream->gone) {
        stream->received.clear();
        return;
    }
    // Application error 0: libp2p gives reset streams no code of their own.
    ngtcp2_conn_shutdown_stream(conn_, stream->id, 0);
    discardReceived(*stream);
    scheduleWrite();
}

// Ends what is still open when the stream is given up without a reset. Each direction is judged on
// its own, so a cleanly finished one is not turned into an error.
void session::streamAbandoned(const std::shared_ptr<streamState>& stream) {
    if (phase_ > phase::established || stream->gone || stream->reset) return;
    if (!stream->finReceived && !stream->resetReceived)
        ngtcp2_conn_shutdown_stream_read(conn_, stream->id, 0);
    discardReceived(*stream);
    // Once a FIN is queued the write side stays open, and data written earlier still reaches the
    // peer.
    if (!stream->finQueued && !stream->writeStopped) ngtcp2_conn_shutdown_stream_write(conn_, stream->id, 0);
    scheduleWrite();
}

awaitable<std::tuple<error_code, muxedStreamPtr>> session::asyncOpenStream() {
    auto self = shared_from_this();
    for (;;) {
        // Checked again after each wake-up, because endStreams uses the same timer to wake this
        // loop.
        if (phase_ != phase::established) {
            co_return std::tuple<error_code, muxedStreamPtr>{
                endError_ ? endError_ : asio::error::not_connected, nullptr};
        }
        int64_t id = -1;
        // Opening is purely local; the peer learns of the stream from the first frame sent on it.
        // If another caller took the new credit first, this one blocks and waits again.
        int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        if (rv == 0) co_return std::tuple<error_code, muxedStreamPtr>{error_code{}, newStream(id)};
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            co_return std::tuple<error_code, muxedStreamPtr>{errc::libraryFailure, nullptr};
        }
        // The peer's stream limit is reached: wait for MAX_STREAMS.
        if (!co_await waitForWake(openWake_)) {
            co_return std::tuple<error_code, muxedStreamPtr>{asio::error::operation_aborted, nullptr};
        }
    }
}

awaitable<std::tuple<error_code, muxedStreamPtr>> session::asyncAcceptStream() {
    auto self = shared_from_this();
    for (;;) {
        if (!acceptQueue_.empty()) {
            muxedStreamPtr stream = std::move(acceptQueue_.front());
            acceptQueue_.pop_front();
            co_return std::tuple<error_code, muxedStreamPtr>{error_code{}, std::move(stream)};
        }
        if (phase_ > phase::established) {
            // endError_ is set by now, since whatever leaves the established phase also runs
            // endStreams before this coroutine can resume.
            co_return std::tuple<error_code, muxedStreamPtr>{endError_, nullptr};
        }
        if (!co_await waitForWake(acceptWake_)) {
            co_return std::tuple<error_code, muxedStreamPtr>{asio::error::operation_aborted, nullptr};
        }
    }
}

// --- Handshake ---

bool session::verifyCertificate(gnutls_session_t tls) {
    unsigned count = 0;
    const gnutls_datum_t* received = gnutls_certificate_get_peers(tls, &count);
    std::vector<std::span<const uint8_t>> chain;
    // A peer without a certificate yields a null list and so an empty chain, which is left for
    // verifyCertificateChain to judge.
    for (unsigned i = 0; received && i < count; ++i) chain.emplace_back(received[i].data, received[i].size);
    auto verified = tls::verifyCertificateChain(chain);
    if (!verified) {
        handshakeFailure_ = errc::badCertificate;
        return false;
    }
    if (expected_ && verified->id != *expected_) {
        handshakeFailure_ = errc::peerIdMismatch;
        return false;
    }
    // Set only after both checks. onHandshakeCompleted takes an empty ID as the sign that no
    // certificate was verified.
    remote_ = std::move(*verified);
    return true;
}

int session::onHandshakeCompleted() {
    gnutls_datum_t selected{};
    // TLS can succeed without agreeing on a protocol, so both a missing and a different ALPN end
    // the connection here.
    if (gnutls_alpn_get_selected_protocol(tls_, &selected) != 0 ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != alpn) {
        handshakeFailure_ = errc::handshakeFailed;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (remote_.id.empty()) {
        handshakeFailure_ = errc::badCertificate;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Must precede the wake-up and the hand-over below: asyncAccept skips sessions in any other
    // phase.
    phase_ = phase::established;
    handshakeWake_.cancel();
    if (server_) endpoint_->sessionEstablished(shared_from_this());
    return 0;
}

awaitable<error_code> session::asyncHandshake() {
    // The caller may drop its pointer while waiting, so the coroutine holds its own.
    auto self = shared_from_this();
    while (phase_ == phase::handshaking) {
        if (!co_await waitForWake(handshakeWake_)) co_return asio::error::operation_aborted;
    }
    if (phase_ == phase::established) co_return error_code{};
    co_return endError_ ? endError_ : make_error_code(errc::handshakeFailed);
}

// --- Ending ---

void session::close() {
    // Closing twice, or after a failure, does nothing, so the first reason stands.
    if (phase_ > phase::established) return;
    ngtcp2_connection_close_error reason;
    ngtcp2_connection_close_error_default(&reason);
    // Code 0 marks an orderly end; enterDraining on a peer running this code reports it as
    // closedByPeer.
    ngtcp2_connection_close_error_set_application_error(&reason, 0, nullptr, 0);
    closeWith(reason, asio::error::operation_aborted);
}

// Splits one library error in two: a transport error code for the peer and an errc for local
// callers, where a cause recorded during the handshake takes precedence.
void session::fail(int liberr) {
    ngtcp2_connection_close_error reason;
    ngtcp2_connection_close_error_default(&reason);
    ngtcp2_connection_close_error_set_transport_error_liberr(&reason, liberr, nullptr, 0);
    closeWith(reason, handshakeFailure_ ? handshakeFailure_ : errorFor(liberr));
}

void session::closeWith(const ngtcp2_connection_close_error& reason, error_code why) {
    if (phase_ > phase::established) return;
    auto self = shared_from_this();
    // Changed first, so that stream calls and scheduled writes triggered from here on no longer
    // touch the connection.
    phase_ = phase::closing;
    blocked_.clear();
    // Sized for the largest packet, then cut to what was written. The bytes are kept because
    // onPacket repeats them while the session lingers.
    closePacket_.resize(
        std::max<size_t>(NGTCP2_MAX_UDP_PAYLOAD_SIZE, ngtcp2_conn_get_max_tx_udp_payload_size(conn_)));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, closePacket_.data(),
                                                        closePacket_.size(), &reason, now());
    if (n > 0) {
        closePacket_.resize(static_cast<size_t>(n));
        (void)endpoint_->send(ps.path.remote, closePacket_.data(), closePacket_.size(), closePacket_.size());
    } else {
        closePacket_.clear();
    }
    endStreams(why);
    lingerThenEnd();
}

void session::enterDraining() {
    ngtcp2_connection_close_error reason;
    ngtcp2_conn_get_connection_close_error(conn_, &reason);
    error_code why;
    // During the handshake even a close with code 0 is a failure, because no usable connection
    // came about.
    if (phase_ == phase::handshaking) {
        why = handshakeFailure_ ? handshakeFailure_ : make_error_code(errc::handshakeFailed);
    } else if (reason.error_code == 0 &&
               (reason.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ||
                reason.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT)) {
        why = errc::closedByPeer;
    } else {
        why = errc::peerError;
    }
    phase_ = phase::draining;
    blocked_.clear();
    endStreams(why);
    lingerThenEnd();
}

void session::endStreams(error_code why) {
    // The first error wins: when endpoint::close calls abort after close, the later endpointClosed
    // does not replace it.
    if (!endError_) {
        endError_ = why;
        if (why != asio::error::operation_aborted)
            P2P_LOG(transport, "quic {} connection with {}:{} ended{}: {}", server_ ? "inbound" : "outbound",
                    remoteEndpoint_.address().to_string(), remoteEndpoint_.port(),
                    phase_ == phase::handshaking ? " during the handshake" : "", why.message());
    }
    for (auto& [id, stream] : streams_) {
        // Takes endError_ rather than why, so streams report the same cause as the connection.
        stream->endError = endError_;
        // No more stream frames will be written, so nothing points into the send queues.
        stream->sending.clear();
        stream->sentBytes = 0;
        stream->wakeReader();
        stream->wakeWriter();
    }
    streams_.clear();
    for (auto& stream : sendQueue_) stream->inSendQueue = false;
    sendQueue_.clear();
    // Cancelling only queues the wake-ups. Callers such as finish and abort can therefore set the
    // final phase after this function returns, and the woken coroutines still see it.
    handshakeWake_.cancel();
    openWake_.cancel();
    acceptWake_.cancel();
    // Streams never handed out go now; their handles see the session is over.
    auto unaccepted = std::move(acceptQueue_);
    acceptQueue_.clear();
}

// Reuses the single timer, replacing any ngtcp2 deadline. With a probe timeout of 100 ms the
// session stays for 300 ms, and then onTimer calls finish.
void session::lingerThenEnd() {
    // Three PTOs, long enough for the peer to see our CONNECTION_CLOSE or finish draining.
    auto linger = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
    armedExpiry_ = 0;
    timer_.expires_after(linger);
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->onTimer();
    });
}

void session::finish() {
    if (phase_ == phase::ended) return;
    // removeSession drops the endpoint's reference, which may be the last one.
    auto self = shared_from_this();
    if (!endError_) endStreams(errc::closedByPeer);
    // Set before removeSession, which can close the whole endpoint; any call that comes back here
    // then returns at once.
    phase_ = phase::ended;
    timer_.cancel();
    endpoint_->removeSession(this);
}

// Does the work of finish without calling removeSession, as endpoint::close has already emptied
// its maps. No packet is sent and no linger follows.
void session::abort(error_code why) {
    if (phase_ == phase::ended) return;
    endStreams(why);
    phase_ = phase::ended;
    timer_.cancel();
    blocked_.clear();
}

}  // namespace p2p::quic
