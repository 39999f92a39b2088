/*
 * Answers hop requests from other peers: it hands out reservations and joins callers to peers that
 * hold one. The handler set up by start() runs handleHop(), which reads one message and passes it
 * to reserve() or connect(). `resources_` decides on the limits, while this code keeps the host's
 * peer protection and the stats in step with it. A running request holds the service by shared
 * pointer, and guard objects undo its stream tracking and circuit count when it ends. close() ends
 * running requests by closing their streams.
 */
#include "p2p/protocol/relay/service.hpp"

#include "p2p/core/log.hpp"
#include "p2p/core/stream_deadline.hpp"
#include "p2p/protocol/relay/splice.hpp"
#include "p2p/protocol/relay/voucher.hpp"

#include <chrono>
#include <optional>

namespace p2p::relay {

namespace {

hopMessage hopStatus(status s) {
    hopMessage m;
    m.type = hopType::status;
    m.status = s;
    return m;
}

// Drops the fraction of a second. Expiries sent to peers need wall-clock time, whereas `resources`
// measures with a steady clock whose values mean nothing to another machine.
uint64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Keeps a stream in the service's set of active streams while it is in use.
class activeStream {
public:
    activeStream(std::set<std::shared_ptr<byteStream>>& set, std::shared_ptr<byteStream> stream)
        : set_(set), stream_(std::move(stream)) {
        // The set keeps one entry per stream, so tracking the same stream twice would end with the
        // first guard's destruction. That is why connect() tracks only its stop stream:
        // handleHop() already tracks the caller's.
        set_.insert(stream_);
    }
    ~activeStream() { set_.erase(stream_); }
    activeStream(const activeStream&) = delete;
    activeStream& operator=(const activeStream&) = delete;

private:
    std::set<std::shared_ptr<byteStream>>& set_;
    std::shared_ptr<byteStream> stream_;
};

}  // namespace

// Counts one circuit while it lives.
class relayService::circuitSlot {
public:
    // Create this only after acquireCircuit() has succeeded, since the destructor gives back the
    // shares taken there. The counts therefore include a circuit that is still being set up.
    circuitSlot(std::shared_ptr<relayService> service, peerId initiator, peerId target)
        : service_(std::move(service)), initiator_(std::move(initiator)), target_(std::move(target)) {
        ++service_->circuits_;
        service_->options_.stats->circuits.fetch_add(1, std::memory_order_relaxed);
    }
    // `service_` is destroyed after this body runs, so the service is still alive here even if
    // this slot held the last reference to it.
    ~circuitSlot() {
        --service_->circuits_;
        service_->options_.stats->circuits.fetch_sub(1, std::memory_order_relaxed);
        service_->resources_.releaseCircuit(initiator_, target_);
    }
    circuitSlot(const circuitSlot&) = delete;
    circuitSlot& operator=(const circuitSlot&) = delete;

private:
    std::shared_ptr<relayService> service_;
    peerId initiator_, target_;
};

std::shared_ptr<relayService> relayService::start(std::shared_ptr<asyncHost> host, serviceOptions options) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<relayService> self(new relayService(host, std::move(options)));
    std::weak_ptr<relayService> weak = self;
    // Holds a weak pointer so that the host's handler does not keep the service alive. The lambda
    // is no coroutine itself: it passes the locked pointer, possibly null, into handleHop()'s own
    // frame, which keeps it until the request ends.
    host->setHandler(std::string(hopProtocolId), [weak](incomingStream in) -> awaitable<void> {
        return handleHop(weak.lock(), std::move(in));
    });
    self->observer_ = host->addConnectionObserver(
        [weak](connectionEvent event, const connectionInfo& info, const connectionPtr&) {
            if (auto s = weak.lock()) s->onConnection(event, info);
        });
    return self;
}

// `resources_` is built from `options_`, not from the moved-from parameter, and so relies on
// `options_` being declared before it in the class.
relayService::relayService(std::shared_ptr<asyncHost> host, serviceOptions options)
    : host_(host),
      id_(host->id()),
      options_(std::move(options)),
      resources_(options_.limits, options_.asnOf) {
    // From here on `options_.stats` is never null, which the rest of the code relies on when it
    // dereferences it unchecked.
    if (!options_.stats) options_.stats = std::make_shared<serviceStats>();
}

void relayService::close() {
    if (closed_) return;
    // Set before anything is closed, so a handler that starts from now on sees it and gives up at
    // once.
    closed_ = true;
    if (auto host = host_.lock()) {
        host->removeHandler(hopProtocolId);
        host->removeConnectionObserver(observer_);
    }
    // Iterates over a copy because a request that ends erases its stream from `active_`, which
    // would invalidate the loop's iterator.
    auto active = active_;
    for (const auto& stream : active) stream->close();
}

bool relayService::hasReservation(const peerId& peer) const {
    return resources_.hasReservation(peer, resources::clock::now());
}

void relayService::onConnection(connectionEvent event, const connectionInfo& info) {
    if (event != connectionEvent::closed) return;
    auto host = host_.lock();
    if (!host) return;
    // A reservation lasts only while its peer stays connected to us (directly).
    for (const auto& c : host->connectionsToPeer(info.peer))
        if (!c.isRelayed()) return;
    dropReservation(info.peer);
}

void relayService::dropReservation(const peerId& peer) {
    // Stops here for a peer without a reservation, so protection is lifted only where reserve()
    // had set it.
    if (!resources_.removeReservation(peer)) return;
    publishReservations();
    if (auto host = host_.lock()) host->unprotectPeer(peer);
}

void relayService::expireReservations() {
    auto host = host_.lock();
    // The holders are forgotten even when the host is gone; only lifting their protection needs
    // it.
    for (const auto& peer : resources_.expire(resources::clock::now()))
        if (host) host->unprotectPeer(peer);
    publishReservations();
}

void relayService::publishReservations() {
    options_.stats->reservations.store(resources_.reservationCount(), std::memory_order_relaxed);
}

std::vector<multiaddr> relayService::relayAddresses() const {
    std::vector<multiaddr> all, publicOnes;
    auto host = host_.lock();
    if (!host) return all;
    for (const auto& a : host->listenAddresses()) {
        if (a.isRelayed()) continue;
        all.push_back(a);
        if (a.isPublic()) publicOnes.push_back(a);
    }
    // One public address among three listen addresses means that only that one is offered. With 20
    // addresses and none public, the first 16 are.
    auto& chosen = publicOnes.empty() ? all : publicOnes;
    if (chosen.size() > maxReservationAddresses) chosen.resize(maxReservationAddresses);
    auto self = multiaddr::fromString("/p2p/" + id_.toString()).value();
    std::vector<multiaddr> out;
    for (const auto& a : chosen) out.push_back(a.encapsulate(self));
    return out;
}

awaitable<void> relayService::refuse(muxedStreamPtr stream, status s, peerId peer, std::string_view request) {
    P2P_LOG(relay, "refused {} request from {}: {}", request, peer.toString(), statusError(s).message());
    auto frame = encodeFrame(hopStatus(s));
    // The write yields an error code, so a true value means it failed and there is no answer left
    // to finish in order.
    if (co_await stream->asyncWrite(asio::buffer(frame))) {
        stream->close();
        co_return;
    }
    co_await asyncFinishStream(stream);
}

awaitable<void> relayService::refuseCircuit(muxedStreamPtr stream, status s, peerId peer) {
    options_.stats->circuitsRefused.fetch_add(1, std::memory_order_relaxed);
    co_await refuse(std::move(stream), s, std::move(peer), "connect");
}

// Static, because the service may already be gone and `self` null.
awaitable<void> relayService::handleHop(std::shared_ptr<relayService> self, incomingStream in) {
    if (!self || self->closed_) {
        in.stream->close();
        co_return;
    }
    activeStream tracked(self->active_, in.stream);
    streamDeadline deadline(in.stream->getExecutor(), self->options_.streamTimeout);
    deadline.watch(in.stream);

    // A relay is reached directly; chains of relays only multiply the traffic.
    if (in.info.isRelayed()) {
        co_await refuse(in.stream, status::permissionDenied, in.info.peer, "relayed");
        co_return;
    }
    auto [ec, request] = co_await asyncReadHopMessage(*in.stream);
    // Both errors get the same answer. Other read errors, handled below, close the stream without
    // one.
    if (ec == errc::malformedMessage || ec == errc::messageTooLarge) {
        co_await refuse(in.stream, status::malformedMessage, in.info.peer, "hop");
        co_return;
    }
    if (ec) {
        in.stream->close();
        co_return;
    }
    switch (request.type) {
        case hopType::reserve:
            co_await reserve(self, std::move(in));
            break;
        case hopType::connect:
            // The circuit outlives this request's time limit; connect() sets its own.
            deadline.cancel();
            // Moving `in` away does not end the tracking: `tracked` has its own pointer to the
            // stream and lives until connect() returns.
            co_await self->connect(self, std::move(in), std::move(request));
            break;
        case hopType::status:
            co_await refuse(in.stream, status::unexpectedMessage, in.info.peer, "status");
            break;
    }
}

awaitable<void> relayService::reserve(std::shared_ptr<relayService> self, incomingStream in) {
    auto host = self->host_.lock();
    if (!host || self->closed_) {
        in.stream->close();
        co_return;
    }
    // Reaps first, so a peer whose reservation has lapsed loses its old protection and then counts
    // as new below.
    self->expireReservations();
    const peerId peer = in.info.peer;
    // Must be asked before the reserve() call, after which a granted peer would look like a
    // renewal every time.
    bool renewal = self->resources_.hasReservation(peer, resources::clock::now());
    if (!self->resources_.reserve(peer, in.info.remoteAddress.ipAddress(), resources::clock::now())) {
        self->options_.stats->reservationsRefused.fetch_add(1, std::memory_order_relaxed);
        co_await refuse(in.stream, status::reservationRefused, peer, "reserve");
        co_return;
    }
    if (!renewal) {
        // Protected once per reservation and not again on renewal, to match the single
        // unprotectPeer() when it is dropped or expires.
        host->protectPeer(peer);
        self->options_.stats->reservationsGranted.fetch_add(1, std::memory_order_relaxed);
        self->publishReservations();
    }

    // Sent in both the voucher and the answer, so the two agree. With a lifetime of 3600 seconds,
    // a grant at Unix time 1000 expires at 4600.
    auto expire = unixSeconds(std::chrono::system_clock::now() + self->options_.limits.reservationTtl);
    auto voucher = sealVoucher(host->key(), reservationVoucher{self->id_, peer, expire});
    auto answer = hopStatus(status::ok);
    answer.reservation = reservationInfo{expire, self->relayAddresses(), std::nullopt};
    // If sealing fails, the reservation is still granted and the answer simply carries no voucher.
    if (voucher) answer.reservation->voucher = std::move(*voucher);
    P2P_LOG(relay, "{} reservation of {} from {}", renewal ? "renewed" : "accepted", peer.toString(),
            in.info.remoteAddress.toString());
    auto frame = encodeFrame(answer);
    if (co_await in.stream->asyncWrite(asio::buffer(frame))) {
        in.stream->close();
        co_return;
    }
    co_await asyncFinishStream(in.stream);
}

// `self` is the same object as `this`; passing it by value keeps the service alive in the
// coroutine's frame across every suspension.
awaitable<void> relayService::connect(std::shared_ptr<relayService> self, incomingStream in,
                                      hopMessage request) {
    auto host = host_.lock();
    if (!host || closed_) {
        in.stream->close();
        co_return;
    }
    streamDeadline deadline(in.stream->getExecutor(), options_.streamTimeout);
    deadline.watch(in.stream);
    if (!request.peer) {
        co_await refuseCircuit(in.stream, status::malformedMessage, in.info.peer);
        co_return;
    }
    const peerId initiator = in.info.peer;
    const peerId target = request.peer->id;
    if (target == initiator || target == id_) {
        co_await refuseCircuit(in.stream, status::permissionDenied, initiator);
        co_return;
    }
    // Reaped before the lookup, so lapsed reservations are also cleared and published when peers
    // only send connect requests.
    expireReservations();
    if (!resources_.hasReservation(target, resources::clock::now())) {
        co_await refuseCircuit(in.stream, status::noReservation, initiator);
        co_return;
    }
    if (!resources_.acquireCircuit(initiator, target)) {
        co_await refuseCircuit(in.stream, status::resourceLimitExceeded, initiator);
        co_return;
    }
    // Released before any refusal: the caller may hold its stream open while the refusal
    // drains, and a circuit that failed must not count against either peer's share.
    std::optional<circuitSlot> slot;
    // From here on every way out gives back both peers' shares, through reset() or when the
    // coroutine ends.
    slot.emplace(self, initiator, target);

    // Named, not a braced list in the co_await: g++ 12 cannot keep the list's array alive.
    std::vector<std::string> protocols{std::string(stopProtocolId)};
    auto [sec, opened] = co_await host->asyncNewStreamNoDial(target, std::move(protocols));
    if (sec) {
        P2P_LOG(relay, "no stream to {} for {}: {}", target.toString(), initiator.toString(), sec.message());
        slot.reset();
        co_await refuseCircuit(in.stream, status::connectionFailed, initiator);
        co_return;
    }
    auto stop = opened.stream;
    activeStream trackedStop(active_, stop);
    // The stop stream shares the deadline already running for the caller's, so a slow target gets
    // no extra time.
    deadline.watch(stop);

    stopMessage connectRequest;
    connectRequest.type = stopType::connect;
    connectRequest.peer = peerInfo{initiator, {}};
    auto frame = encodeFrame(connectRequest);
    auto wec = co_await stop->asyncWrite(asio::buffer(frame));
    error_code rec;
    stopMessage answer;
    // Read only when the write succeeded; otherwise `answer` stays at its defaults and `wec`
    // decides below.
    if (!wec) std::tie(rec, answer) = co_await asyncReadStopMessage(*stop);
    // Whatever went wrong, the caller sees connectionFailed. A target that refuses with a status
    // of its own is not quoted to the caller.
    if (wec || rec || answer.type != stopType::status || answer.status != status::ok) {
        stop->close();
        slot.reset();
        co_await refuseCircuit(in.stream, status::connectionFailed, initiator);
        co_return;
    }

    frame = encodeFrame(hopStatus(status::ok));
    // The caller hears OK only after the target has accepted, since bytes may flow right after it.
    // If this write fails, the circuit counts neither as opened nor as refused.
    if (co_await in.stream->asyncWrite(asio::buffer(frame))) {
        stop->close();
        in.stream->close();
        co_return;
    }
    // Without this the time limit for the request would also cut off a healthy circuit while it is
    // being spliced.
    deadline.cancel();
    P2P_LOG(relay, "circuit opened from {} to {}", initiator.toString(), target.toString());
    options_.stats->circuitsOpened.fetch_add(1, std::memory_order_relaxed);
    // `slot` and both stream guards stay alive during this wait, so the circuit keeps counting
    // against both peers and close() can still reach its streams.
    co_await asyncSplice(in.stream, stop, options_.bufferSize, &options_.stats->bytesRelayed);
    P2P_LOG(relay, "circuit closed from {} to {}", initiator.toString(), target.toString());
}

}  // namespace p2p::relay
