/*
 * Runs one non-blocking UDP socket shared by inbound and outbound QUIC sessions. The receive loop
 * waits for readability and drains a batch; dispatch maps each datagram's destination connection
 * ID through cids_ to a session in sessions_, or lets an Initial with an unknown ID start a
 * handshake. Sessions that got packets are flushed when the batch is done. sessions_ owns the
 * sessions while cids_ and the two pending maps hold raw pointers, so an entry in those must go no
 * later than its session. Sends the socket refuses resume through waitWritable. Once nothing
 * listens and no session is left, the endpoint closes itself.
 */
#include "p2p/transport/quic/endpoint.hpp"

#include "p2p/core/spawn.hpp"
#include "p2p/transport/quic/errors.hpp"
#include "p2p/transport/quic/session.hpp"
#include "p2p/transport/quic/wake.hpp"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace p2p::quic {

namespace {

// Room for one GRO read: the kernel coalesces at most a maximum-size UDP datagram.
constexpr size_t receiveBufferSize = 65536;
// Socket buffers for bursts of a few hundred full-size packets; the kernel may cap them.
constexpr int socketBufferSize = 4 << 20;
// A Version Negotiation reply only to datagrams at least this large (RFC 9000 section 6.1),
// so it can never amplify.
constexpr size_t minInitialDatagram = 1200;

}  // namespace

// Copies at most NGTCP2_MAX_CIDLEN bytes. The tail of a shorter ID keeps the zeros from the member
// initialiser; the defaulted comparison looks at the whole array and needs them to find equal IDs
// equal.
cidKey::cidKey(const uint8_t* data, size_t size) {
    length = static_cast<uint8_t>(std::min<size_t>(size, bytes.size()));
    std::memcpy(bytes.data(), data, length);
}

size_t cidHash::operator()(const cidKey& key) const noexcept {
    // Our IDs are random; any mix of their bytes spreads well. FNV-1a keeps it simple.
    uint64_t h = 1469598103934665603ull;
    // Only the used bytes are mixed in. Keys that compare equal have the same length and bytes, so
    // they hash alike as the map requires.
    for (size_t i = 0; i < key.length; ++i) {
        h ^= key.bytes[i];
        h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
}

// Only ties the socket to the executor; open does the fallible steps. The receive buffer starts
// uninitialised, which is fine because only the bytes recvmsg reports as written are read.
endpoint::endpoint(executor ex, std::shared_ptr<const tlsContext> tls, const config& cfg)
    : socket_(ex),
      tls_(std::move(tls)),
      config_(cfg),
      pendingCount_(cfg.maxPendingHandshakes, cfg.maxPendingHandshakesPerSource),
      acceptWake_(makeWake(ex)),
      receiveBuffer_(std::make_unique_for_overwrite<uint8_t[]>(receiveBufferSize)) {}

endpoint::~endpoint() {
    error_code ignored;
    socket_.close(ignored);
}

// Each failure returns before the receive loop is spawned, so the half-built endpoint has no other
// owner and its destructor closes the socket.
result<std::shared_ptr<endpoint>> endpoint::open(executor ex, const asio::ip::udp::endpoint& local,
                                                 std::shared_ptr<const tlsContext> tls, const config& cfg) {
    std::shared_ptr<endpoint> self(new endpoint(ex, std::move(tls), cfg));
    error_code ec;
    self->socket_.open(local.protocol(), ec);
    if (ec) return ec;
    // Keeps IPv4 traffic off an IPv6 socket, so an IPv4 endpoint can hold the same port. It has to
    // be set before bind.
    if (local.address().is_v6()) self->socket_.set_option(asio::ip::v6_only(true), ec);
    error_code ignored;
    self->socket_.set_option(asio::socket_base::receive_buffer_size(socketBufferSize), ignored);
    self->socket_.set_option(asio::socket_base::send_buffer_size(socketBufferSize), ignored);
    self->socket_.bind(local, ec);
    if (ec) return ec;
    // recvmsg and sendmsg are called on the raw handle. Without this mode they would block the
    // network thread instead of returning EAGAIN, which is what ends the loop in receiveBatch.
    self->socket_.non_blocking(true, ec);
    if (ec) return ec;
    // Let the kernel hand us coalesced datagrams; without it, one read per datagram.
    int on = 1;
    (void)::setsockopt(self->socket_.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof(on));
    self->local_ = self->socket_.local_endpoint(ec);
    if (ec) return ec;
    // localAddr_ points into local_ instead of copying it, so local_ must stay unchanged while
    // sessions use the address.
    self->localAddr_ = {self->local_.data(), static_cast<ngtcp2_socklen>(self->local_.size())};
    if (gnutls_rnd(GNUTLS_RND_KEY, self->resetSecret_.data(), self->resetSecret_.size()) != 0) {
        return make_error_code(errc::libraryFailure);
    }
    // The coroutine holds a shared pointer, so the endpoint lives at least until its socket is
    // closed or the wait fails.
    spawnLogged(ex, receiveLoop(self), "quic receive loop");
    return self;
}

// --- Receiving ---

awaitable<void> endpoint::receiveLoop(std::shared_ptr<endpoint> self) {
    while (self->socket_.is_open()) {
        auto [ec] = co_await self->socket_.async_wait(asio::socket_base::wait_read, useAwaitable);
        if (ec) break;
        self->receiveBatch();
    }
}

void endpoint::receiveBatch() {
    size_t datagrams = 0;
    // The limit counts datagrams after splitting and is checked only between reads, so a batch can
    // overshoot: at 250, a read holding 10 more ends it at 260. What stays in the socket is picked
    // up by the next wait.
    while (datagrams < maxDatagramsPerBatch && socket_.is_open()) {
        asio::ip::udp::endpoint from;
        iovec iov{receiveBuffer_.get(), receiveBufferSize};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_name = from.data();
        msg.msg_namelen = static_cast<socklen_t>(from.capacity());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(socket_.native_handle(), &msg, 0);
        if (n < 0) {
            // ECONNREFUSED reports that an earlier send reached a closed port; it says nothing
            // about this read, so reading goes on.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            break;  // EAGAIN: drained
        }
        // recvmsg replaced the capacity in msg_namelen with the real address length. The endpoint
        // needs that size to compare and convert correctly.
        from.resize(msg.msg_namelen);
        // Without a UDP_GRO control message the whole read is one datagram.
        size_t segment = static_cast<size_t>(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof(size));
                if (size > 0) segment = static_cast<size_t>(size);
            }
        }
        // A coalesced read has equal segments except perhaps the last: 3000 bytes with a segment
        // of 1200 are dispatched as 1200, 1200 and 600. An empty datagram dispatches nothing.
        for (size_t offset = 0; offset < static_cast<size_t>(n); offset += segment) {
            size_t length = std::min(segment, static_cast<size_t>(n) - offset);
            dispatch(std::span<const uint8_t>(receiveBuffer_.get() + offset, length), from);
            ++datagrams;
        }
    }
    // One flush per connection per batch: ACKs and data for everything just read.
    std::vector<std::shared_ptr<session>> touched;
    // The local list leaves touched_ free for changes during the flushes and keeps each session
    // alive until its flush has returned.
    touched.swap(touched_);
    for (auto& s : touched) s->flush();
    touched.clear();
    if (touched_.empty()) touched.swap(touched_);  // keep the capacity
}

void endpoint::dispatch(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), cidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (listening_ && datagram.size() >= minInitialDatagram) sendVersionNegotiation(vc, from);
        return;
    }
    // The length check also protects the lookup: cidKey would cut a longer ID and could then match
    // somebody else's.
    if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;  // not QUIC: drop silently
    auto it = cids_.find(cidKey(vc.dcid, vc.dcidlen));
    if (it == cids_.end()) {
        // Short-header packets decode with version 0. They belong to a connection that already
        // exists, so they cannot start one.
        if (listening_ && vc.version != 0) acceptInitial(datagram, from);
        return;
    }
    // Each ID in cids_ must have its session in sessions_, or at() throws. The copied pointer
    // keeps the session alive if the packet makes it call removeSession.
    auto target = sessions_.at(it->second);
    ngtcp2_path path{localAddr_,
                     {const_cast<ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
                     nullptr};
    ngtcp2_pkt_info info{};
    target->onPacket(path, info, datagram);
    if (target->markForFlush()) touched_.push_back(std::move(target));
}

// Takes a slot, creates the session, records the slot in both maps, then dispatches the same
// datagram again. session::accept has registered the client's made-up destination ID by then, so
// the second lookup succeeds and does not come back here.
void endpoint::acceptInitial(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from) {
    ngtcp2_pkt_hd hd;
    // Only a well-formed client Initial of full size may open a connection.
    if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;
    // Over a limit (in all, or for this source) the Initial is dropped: the client retries
    // or gives up, and a few silent sources cannot keep everyone else out.
    auto admitted = pendingCount_.tryAdd(from.address());
    if (!admitted) return;
    if (admitted->evicted) evictPending(*admitted->evicted);
    auto accepted = session::accept(shared_from_this(), from, hd);
    if (!accepted) {
        pendingCount_.remove(admitted->admitted);
        return;
    }
    // Both maps must be filled before the datagram is processed: handling it can already end the
    // session, and forgetPending finds the slot to release only through them.
    pendingHandshakes_[accepted->get()] = admitted->admitted;
    pendingSessions_[admitted->admitted] = accepted->get();
    dispatch(datagram, from);
}

void endpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const asio::ip::udp::endpoint& to) {
    // Fits the longest reply: 5 bytes of first byte and version, two IDs of up to 255 bytes with a
    // length byte each, and one 4-byte version make 521.
    uint8_t packet[600];
    uint8_t unused = 0;
    (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The IDs swap roles: the client's source ID becomes the destination of the reply.
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet, sizeof(packet), unused, vc.scid, vc.scidlen,
                                                          vc.dcid, vc.dcidlen, versions, 1);
    if (n <= 0) return;
    ngtcp2_addr addr{const_cast<ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size())};
    (void)send(addr, packet, static_cast<size_t>(n), static_cast<size_t>(n));
}

// --- Sending ---

error_code endpoint::send(const ngtcp2_addr& to, const uint8_t* data, size_t size, size_t segment) {
    if (!socket_.is_open()) return errc::endpointClosed;
    int fd = socket_.native_handle();
    auto sendOne = [&](const uint8_t* bytes, size_t length, size_t gsoSegment) -> int {
        iovec iov{const_cast<uint8_t*>(bytes), length};
        msghdr msg{};
        msg.msg_name = to.addr;
        msg.msg_namelen = to.addrlen;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        // Control data is attached only for segmented sends; a plain datagram goes out without
        // any.
        if (gsoSegment > 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            auto value = static_cast<uint16_t>(gsoSegment);
            std::memcpy(CMSG_DATA(c), &value, sizeof(value));
        }
        for (;;) {
            if (::sendmsg(fd, &msg, 0) >= 0) return 0;
            if (errno != EINTR) return errno;
        }
    };
    // A single packet needs no segmentation. Otherwise the kernel gets the whole buffer at once:
    // 3000 bytes with a segment of 1200 leave as three datagrams from one call.
    if (size > segment && gso_) {
        int err = sendOne(data, size, segment);
        if (err == 0) return {};
        if (err == EAGAIN || err == EWOULDBLOCK) return asio::error::would_block;
        // Only these four codes mean that segmentation is refused. Other errors count as packet
        // loss, while a refusal falls through to the loop below, which sends the same bytes
        // singly.
        if (err != EIO && err != EINVAL && err != ENOPROTOOPT && err != EOPNOTSUPP) return {};
        // The kernel or the device does not segment for us: one datagram at a time from now on.
        gso_ = false;
    }
    for (size_t offset = 0; offset < size; offset += segment) {
        int err = sendOne(data + offset, std::min(segment, size - offset), 0);
        // A partial batch is resent whole later; the peer drops the duplicates.
        if (err == EAGAIN || err == EWOULDBLOCK) return asio::error::would_block;
    }
    return {};
}

// Bypasses ngtcp2, so nothing is retried: if the socket buffer is full, the caller gets the error
// and the payload is not kept.
error_code endpoint::sendDatagram(const asio::ip::udp::endpoint& to, std::span<const uint8_t> payload) {
    if (!socket_.is_open()) return errc::endpointClosed;
    error_code ec;
    socket_.send_to(asio::buffer(payload.data(), payload.size()), to, 0, ec);
    return ec;
}

void endpoint::waitWritable(const std::shared_ptr<session>& waiter) {
    writeWaiters_.push_back(waiter);
    // One outstanding wait serves all waiters.
    if (waitingWritable_) return;
    waitingWritable_ = true;
    socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](error_code ec) {
        self->waitingWritable_ = false;
        // The flag is cleared and the list moved out before the callbacks run, because onWritable
        // may call waitWritable again, which then has to start a new wait.
        auto waiters = std::move(self->writeWaiters_);
        self->writeWaiters_.clear();
        if (ec) return;
        for (auto& weak : waiters) {
            if (auto s = weak.lock()) s->onWritable();
        }
    });
}

// --- Connections ---

result<std::shared_ptr<session>> endpoint::connect(const asio::ip::udp::endpoint& remote,
                                                   const peerId& expected) {
    // Success means only that the handshake has begun; its outcome comes from
    // session::asyncHandshake.
    if (!socket_.is_open()) return make_error_code(errc::endpointClosed);
    auto connected = session::connect(shared_from_this(), remote, expected);
    if (!connected) return connected.error();
    // The first flight (the ClientHello in an Initial) goes out now.
    (*connected)->flush();
    return connected;
}

void endpoint::adoptSession(const std::shared_ptr<session>& adopted) {
    sessions_[adopted.get()] = adopted;
    // ownCids must be filled before this call. For a server session it includes the ID the client
    // made up, which its first packets carry.
    for (const auto& cid : adopted->ownCids()) cids_[cidKey(cid)] = adopted.get();
}

void endpoint::addCid(const ngtcp2_cid& cid, session* owner) {
    cids_[cidKey(cid)] = owner;
}

void endpoint::removeCid(const ngtcp2_cid& cid) {
    cids_.erase(cidKey(cid));
}

// Does nothing for outbound sessions or ones already forgotten, so sessionEstablished and
// removeSession can both call it and the slot is still released once.
void endpoint::forgetPending(session* s) {
    auto it = pendingHandshakes_.find(s);
    if (it == pendingHandshakes_.end()) return;
    pendingCount_.remove(it->second);
    pendingSessions_.erase(it->second);
    pendingHandshakes_.erase(it);
}

// pendingCount_ is left alone since tryAdd already moved the slot to the newcomer. Clearing both
// maps here also stops the later removeSession from releasing it a second time.
void endpoint::evictPending(pendingHandshakes::id oldest) {
    auto it = pendingSessions_.find(oldest);
    if (it == pendingSessions_.end()) return;
    session* raw = it->second;
    pendingSessions_.erase(it);
    pendingHandshakes_.erase(raw);
    auto found = sessions_.find(raw);
    if (found == sessions_.end()) return;
    // Closed once this datagram's handling has returned, as sessionEstablished does.
    asio::post(socket_.get_executor(), [evicted = found->second] { evicted->close(); });
}

void endpoint::sessionEstablished(const std::shared_ptr<session>& established) {
    forgetPending(established.get());
    // With a backlog of 2 and two sessions queued, a third is closed although its handshake
    // succeeded.
    if (!listening_ || acceptQueue_.size() >= config_.acceptBacklog) {
        // Called from inside ngtcp2: close once it has returned.
        asio::post(socket_.get_executor(), [established] { established->close(); });
        return;
    }
    acceptQueue_.push_back(established);
    acceptWake_.cancel();
}

void endpoint::removeSession(session* finished) {
    auto it = sessions_.find(finished);
    if (it == sessions_.end()) return;
    // Keeps the session alive until this function returns, after the raw pointer has been purged
    // from the other containers.
    auto keep = std::move(it->second);
    sessions_.erase(it);
    // Scans by owner rather than by the session's own ID list, so no entry can be left pointing at
    // a dead session.
    std::erase_if(cids_, [&](const auto& entry) { return entry.second == finished; });
    forgetPending(finished);
    std::erase_if(acceptQueue_, [&](const auto& queued) { return queued.get() == finished; });
    closeIfUnused();
}

void endpoint::startListening() {
    listening_ = true;
}

void endpoint::stopListening() {
    listening_ = false;
    acceptWake_.cancel();
    // Connections nobody accepted yet are refused.
    auto unaccepted = std::move(acceptQueue_);
    acceptQueue_.clear();
    for (auto& s : unaccepted) s->close();
    // Sessions just closed stay in sessions_ while they linger, so the socket then closes later,
    // from removeSession.
    closeIfUnused();
}

awaitable<std::tuple<error_code, std::shared_ptr<session>>> endpoint::asyncAccept() {
    auto self = shared_from_this();
    for (;;) {
        while (!acceptQueue_.empty()) {
            auto next = std::move(acceptQueue_.front());
            acceptQueue_.pop_front();
            // A session can start closing while it waits in the queue; it is skipped, and the
            // caller gets the next live one.
            if (next->currentPhase() == session::phase::established) {
                co_return std::tuple<error_code, std::shared_ptr<session>>{error_code{}, std::move(next)};
            }
        }
        if (!listening_) {
            co_return std::tuple<error_code, std::shared_ptr<session>>{asio::error::operation_aborted,
                                                                       nullptr};
        }
        if (!co_await waitForWake(acceptWake_)) {
            co_return std::tuple<error_code, std::shared_ptr<session>>{asio::error::operation_aborted,
                                                                       nullptr};
        }
    }
}

void endpoint::closeIfUnused() {
    if (!listening_ && sessions_.empty()) close();
}

void endpoint::close() {
    listening_ = false;
    // Dropping the sessions may release the last other references to this endpoint.
    auto self = shared_from_this();
    // Say goodbye while the socket is still open, then drop everything.
    auto sessions = std::move(sessions_);
    sessions_.clear();
    // The map is moved out first, so a removeSession during this loop finds nothing to erase and
    // does not disturb the iteration.
    for (auto& [raw, s] : sessions) s->close();
    cids_.clear();
    for (const auto& [s, handshake] : pendingHandshakes_) pendingCount_.remove(handshake);
    pendingHandshakes_.clear();
    pendingSessions_.clear();
    acceptQueue_.clear();
    acceptWake_.cancel();
    error_code ignored;
    socket_.close(ignored);
    // close left each session lingering on its timer. abort ends it at once, since the endpoint no
    // longer tracks it.
    for (auto& [raw, s] : sessions) s->abort(errc::endpointClosed);
}

}  // namespace p2p::quic
