/*
 * Runs the peer's half of the relay exchanges as coroutines over the streams of one host. attach
 * hooks the client into that host as a stop-protocol handler, a connection observer and a
 * transport. asyncReserve fills reservations_, handleStop consults it before accepting a circuit,
 * and forget removes entries. Dialling and accepting both end by wrapping the stream in a
 * circuitConnection for the upgrader. State such as closed_ can change during a co_await, so some
 * checks are repeated after one.
 */
#include "p2p/protocol/relay/client.hpp"

#include "p2p/core/log.hpp"
#include "p2p/core/stream_deadline.hpp"
#include "p2p/protocol/relay/circuit_connection.hpp"
#include "p2p/protocol/relay/circuit_transport.hpp"

namespace p2p::relay {

namespace {

stopMessage stopStatus(status s) {
    stopMessage m;
    m.type = stopType::status;
    m.status = s;
    return m;
}

// Sends the refusal, then ends the stream in an orderly way so the status can still reach the
// relay. If the write fails there is no answer left to deliver, and the stream is closed at once.
awaitable<void> refuseStop(muxedStreamPtr stream, status s) {
    auto frame = encodeFrame(stopStatus(s));
    if (co_await stream->asyncWrite(asio::buffer(frame))) {
        stream->close();
        co_return;
    }
    co_await asyncFinishStream(stream);
}

// What a STATUS answer to our request means: nothing when it is OK.
error_code answerError(const hopMessage& answer) {
    // The type is checked first: another kind of message is unexpected even if it carries a
    // status. A STATUS without a value must not pass for OK either.
    if (answer.type != hopType::status) return errc::unexpectedMessage;
    if (!answer.status) return errc::unknownStatus;
    return statusError(*answer.status);
}

}  // namespace

std::shared_ptr<relayClient> relayClient::attach(std::shared_ptr<asyncHost> host, upgraderPtr up,
                                                 clientOptions options) {
    std::shared_ptr<relayClient> self(new relayClient(host, std::move(up), options));
    std::weak_ptr<relayClient> weak = self;
    // The handler holds only a weak pointer and locks it for each stream. The lambda is no
    // coroutine itself: it passes the locked pointer by value into handleStop, whose frame then
    // owns the client across its suspensions.
    host->setHandler(std::string(stopProtocolId), [weak](incomingStream in) -> awaitable<void> {
        return handleStop(weak.lock(), std::move(in));
    });
    self->observer_ = host->addConnectionObserver(
        [weak](connectionEvent event, const connectionInfo& info, const connectionPtr&) {
            if (auto s = weak.lock()) s->onConnection(event, info);
        });
    // The transport holds a strong reference to the client, while host_ is weak, so the two do not
    // keep each other alive.
    host->addTransport(std::make_shared<circuitTransport>(self));
    return self;
}

relayClient::relayClient(std::shared_ptr<asyncHost> host, upgraderPtr up, clientOptions options)
    : host_(host), id_(host->id()), upgrader_(std::move(up)), options_(options) {}

void relayClient::close() {
    if (closed_) return;
    closed_ = true;
    // forget erases from reservations_, which would invalidate the iterator of a loop over the map
    // itself. The copy also keeps the key valid while forget uses it after the erase.
    auto relays = reservations_;
    for (const auto& [relay, r] : relays) forget(relay);
    if (auto host = host_.lock()) {
        host->removeHandler(stopProtocolId);
        host->removeConnectionObserver(observer_);
    }
}

std::optional<reservation> relayClient::reservationWith(const peerId& relay) const {
    auto it = reservations_.find(relay);
    if (it == reservations_.end() || it->second.expire <= std::chrono::system_clock::now())
        return std::nullopt;
    return it->second;
}

void relayClient::onConnection(connectionEvent event, const connectionInfo& info) {
    if (event != connectionEvent::closed || !reservations_.contains(info.peer)) return;
    auto host = host_.lock();
    if (!host) return;
    // The relay keeps a reservation only while we stay connected to it.
    for (const auto& c : host->connectionsToPeer(info.peer))
        if (!c.isRelayed()) return;
    forget(info.peer);
}

void relayClient::forget(const peerId& relay) {
    // The protection is lifted only when an entry was erased, so a repeated call does nothing.
    // relay must not refer to a key inside reservations_, since it is read again after the erase.
    if (!reservations_.erase(relay)) return;
    if (auto host = host_.lock()) host->unprotectPeer(relay);
}

std::vector<multiaddr> relayClient::relayDialAddresses(const peerId& relay, const multiaddr& address) const {
    std::vector<multiaddr> out;
    auto split = address.splitPeerId();
    // The transport part is empty when the address names only the relay's ID; then the host's
    // known addresses are the only candidates.
    if (!split.transport.empty() && !split.transport.isRelayed()) out.push_back(split.transport);
    if (auto host = host_.lock())
        for (const auto& a : host->knownAddresses(relay))
            if (!a.isRelayed()) out.push_back(a);
    return out;
}

awaitable<std::tuple<error_code, reservation>> relayClient::asyncReserve(
    peerId relay, std::vector<multiaddr> addresses, std::chrono::steady_clock::duration timeout) {
    auto self = shared_from_this();
    auto host = host_.lock();
    if (!host || closed_) co_return std::tuple{error_code(errc::closed), reservation{}};
    timeout = clampTimeout(timeout);
    // The deadline is fixed before connecting, so the steps draw on one budget: with a 10 s
    // timeout and 4 s spent on connecting and opening the stream, the exchange has 6 s left.
    auto deadlineAt = std::chrono::steady_clock::now() + timeout;

    std::vector<multiaddr> dial;
    for (const auto& a : addresses)
        if (!a.isRelayed()) dial.push_back(a);
    auto [cec, conn] = co_await host->asyncConnect(relay, std::move(dial), timeout);
    if (cec) co_return std::tuple{cec, reservation{}};

    std::vector<std::string> protocols{std::string(hopProtocolId)};
    auto [sec, opened] = co_await host->asyncNewStreamNoDial(relay, std::move(protocols));
    if (sec) co_return std::tuple{sec, reservation{}};
    auto stream = opened.stream;
    // Reservations travel over a direct connection: a relay must see where we really are.
    if (opened.info.isRelayed()) {
        stream->close();
        co_return std::tuple{error_code(errc::relayedConnection), reservation{}};
    }
    streamDeadline deadline(stream->getExecutor(), deadlineAt - std::chrono::steady_clock::now());
    deadline.watch(stream);

    hopMessage request;
    request.type = hopType::reserve;
    auto frame = encodeFrame(request);
    if (auto wec = co_await stream->asyncWrite(asio::buffer(frame))) {
        stream->close();
        co_return std::tuple{deadline.finish(wec), reservation{}};
    }
    auto [rec, answer] = co_await asyncReadHopMessage(*stream);
    if (rec) {
        stream->close();
        co_return std::tuple{deadline.finish(rec), reservation{}};
    }
    if (auto aec = answerError(answer)) {
        P2P_LOG(relay, "reservation with {} refused: {}", relay.toString(), aec.message());
        co_await asyncFinishStream(stream);
        co_return std::tuple{aec, reservation{}};
    }
    // decodeHopMessage copies expire without a presence check, so a relay that left it out shows
    // up here as 0. Such an OK gives no lifetime to store and is refused.
    if (!answer.reservation || answer.reservation->expire == 0) {
        stream->close();
        co_return std::tuple{error_code(errc::malformedMessage), reservation{}};
    }

    reservation out;
    out.relay = relay;
    out.expire = std::chrono::system_clock::time_point(std::chrono::seconds(answer.reservation->expire));
    out.addrs = answer.reservation->addrs;
    out.limit = answer.limit;
    if (answer.reservation->voucher) {
        auto voucher = openVoucher(*answer.reservation->voucher);
        // Opening the voucher is not enough: it must also name this relay and this client, or one
        // issued for another pair would be accepted. A bad voucher fails the reservation, while a
        // missing one does not.
        if (!voucher || voucher->relay != relay || voucher->peer != id_) {
            stream->close();
            co_return std::tuple{error_code(errc::invalidVoucher), reservation{}};
        }
        out.voucher = std::move(*voucher);
    }
    co_await asyncFinishStream(stream);
    // close() may have run during the awaits above. Without this second test an entry would be
    // added after close() had emptied the map, and the relay would stay protected.
    if (closed_) co_return std::tuple{error_code(errc::closed), reservation{}};
    // The relay drops the reservation with our connection: keep that connection.
    if (!reservations_.contains(relay)) host->protectPeer(relay);
    // A repeated reservation replaces the old entry. Protection is requested only for a new one,
    // to match the single release in forget.
    reservations_.insert_or_assign(relay, out);
    P2P_LOG(relay, "reservation with {} accepted: {} relay addresses, {} s left", relay.toString(),
            out.addrs.size(),
            std::chrono::duration_cast<std::chrono::seconds>(out.expire - std::chrono::system_clock::now())
                .count());
    co_return std::tuple{error_code{}, std::move(out)};
}

awaitable<std::tuple<error_code, connectionPtr>> relayClient::asyncDial(multiaddr relayAddress,
                                                                        peerId target) {
    auto self = shared_from_this();
    auto host = host_.lock();
    if (!host || closed_) co_return std::tuple{error_code(errc::closed), connectionPtr()};
    auto relay = relayAddress.peerId();
    // Without a relay ID there is nobody to ask. The three parties must also differ: the target
    // may be neither the relay nor ourselves, and we cannot be our own relay.
    if (!relay || *relay == target || *relay == id_ || target == id_)
        co_return std::tuple{error_code(errc::invalidCircuitAddress), connectionPtr()};

    auto [cec, relayConn] =
        co_await host->asyncDial(*relay, relayDialAddresses(*relay, relayAddress), options_.dialTimeout);
    if (cec) co_return std::tuple{cec, connectionPtr()};

    std::vector<std::string> protocols{std::string(hopProtocolId)};
    auto [sec, opened] = co_await host->asyncNewStreamNoDial(*relay, std::move(protocols));
    if (sec) co_return std::tuple{sec, connectionPtr()};
    auto stream = opened.stream;
    if (opened.info.isRelayed()) {
        stream->close();
        co_return std::tuple{error_code(errc::relayedConnection), connectionPtr()};
    }
    streamDeadline deadline(stream->getExecutor(), options_.streamTimeout);
    deadline.watch(stream);

    hopMessage request;
    request.type = hopType::connect;
    request.peer = peerInfo{target, {}};
    auto frame = encodeFrame(request);
    if (auto wec = co_await stream->asyncWrite(asio::buffer(frame))) {
        stream->close();
        co_return std::tuple{deadline.finish(wec), connectionPtr()};
    }
    auto [rec, answer] = co_await asyncReadHopMessage(*stream);
    if (rec) {
        stream->close();
        co_return std::tuple{deadline.finish(rec), connectionPtr()};
    }
    if (auto aec = answerError(answer)) {
        P2P_LOG(relay, "circuit to {} through {} refused: {}", target.toString(), relay->toString(),
                aec.message());
        co_await asyncFinishStream(stream);
        co_return std::tuple{aec, connectionPtr()};
    }
    P2P_LOG(relay, "circuit to {} through {} opened", target.toString(), relay->toString());
    // From here the stream is the relayed connection; the upgrader bounds its handshakes.
    deadline.cancel();
    auto raw = std::make_shared<circuitConnection>(stream, opened.info.localAddress,
                                                   circuitAddress(opened.info.remoteAddress, *relay));
    co_return co_await upgrader_->asyncUpgradeOutbound(raw, target);
}

awaitable<void> relayClient::handleStop(std::shared_ptr<relayClient> self, incomingStream in) {
    if (!self || self->closed_) {
        in.stream->close();
        co_return;
    }
    auto host = self->host_.lock();
    if (!host) {
        in.stream->close();
        co_return;
    }
    streamDeadline deadline(in.stream->getExecutor(), self->options_.streamTimeout);
    deadline.watch(in.stream);
    auto [ec, request] = co_await asyncReadStopMessage(*in.stream);
    // A message that arrived but was unusable gets an answer. Other read errors, such as an early
    // end of the stream, just close it below.
    if (ec == errc::malformedMessage || ec == errc::messageTooLarge) {
        co_await refuseStop(in.stream, status::malformedMessage);
        co_return;
    }
    if (ec) {
        in.stream->close();
        co_return;
    }
    if (request.type != stopType::connect) {
        co_await refuseStop(in.stream, status::unexpectedMessage);
        co_return;
    }
    if (!request.peer) {
        co_await refuseStop(in.stream, status::malformedMessage);
        co_return;
    }
    // The relay is the peer at the other end of this stream. The initiator is only what that relay
    // claims, and stays unproven until the upgrade below.
    const peerId relay = in.info.peer;
    const peerId initiator = request.peer->id;
    // Only relays we chose carry connections to us; anyone else could use the protocol
    // to push unsolicited connections at us.
    if (self->closed_ || !self->reservationWith(relay) || initiator == self->id_) {
        P2P_LOG(relay, "refused circuit from {} through {}: no reservation there", initiator.toString(),
                relay.toString());
        co_await refuseStop(in.stream, status::permissionDenied);
        co_return;
    }
    // OK has to go out before the upgrade: a dialler such as asyncDial starts its handshake only
    // after an OK, and the bytes that follow belong to the new connection.
    auto frame = encodeFrame(stopStatus(status::ok));
    if (co_await in.stream->asyncWrite(asio::buffer(frame))) {
        in.stream->close();
        co_return;
    }
    deadline.cancel();
    P2P_LOG(relay, "circuit from {} through {} accepted", initiator.toString(), relay.toString());

    auto raw = std::make_shared<circuitConnection>(in.stream, in.info.localAddress,
                                                   circuitAddress(in.info.remoteAddress, relay));
    auto [uec, conn] = co_await self->upgrader_->asyncUpgradeInbound(raw);
    if (uec) co_return;
    // The relay names the caller, the handshake proves who it is: they must agree.
    if (conn->remotePeer() != initiator || self->closed_) {
        // closed_ is tested again because close() may have run during the handshake; a late
        // connection is then dropped instead of reaching the host.
        conn->close();
        co_return;
    }
    (void)host->addConnection(conn);
}

}  // namespace p2p::relay
