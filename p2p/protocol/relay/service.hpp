#pragma once
// The relay side of circuit relay v2: serves "/libp2p/circuit/relay/0.2.0/hop".
//
// RESERVE: within the limits of `resources`, grants the asking peer a slot for
// reservationTtl and answers with the expiry (Unix seconds), the relay's addresses (its
// public listen addresses, or all of them when it has no public one, each with /p2p/<relay>)
// and a voucher signed with the relay's key. A reservation ends when it expires or when the
// peer's last connection to the relay closes.
//
// CONNECT to a target, in order:
//   1. refuse a target that is the caller or the relay (PERMISSION_DENIED), one without a
//      live reservation (NO_RESERVATION), or a caller or target at its circuit limit
//      (RESOURCE_LIMIT_EXCEEDED);
//   2. open a STOP stream on the connection to the target and send CONNECT{peer = caller};
//   3. when the target answers OK, answer the caller OK; any failure is CONNECTION_FAILED;
//   4. join the two streams (splice.hpp) until both directions end.
//
// The relay announces no limit and applies none to a relayed connection's duration or
// data: files may travel over it whole. Requests over relayed connections are refused
// (PERMISSION_DENIED); messages that do not decode get MALFORMED_MESSAGE; a HopMessage of
// another type UNEXPECTED_MESSAGE. Each request, up to the start of the splice, must finish
// within streamTimeout.
//
// Network thread only. close() stops serving and resets every relayed connection.

#include "p2p/core/async_host.hpp"
#include "p2p/protocol/relay/messages.hpp"
#include "p2p/protocol/relay/resources.hpp"
#include "p2p/protocol/relay/service_stats.hpp"

#include <chrono>
#include <memory>
#include <set>

namespace p2p::relay {

struct serviceOptions {
    resourceLimits limits;
    // Which autonomous system an address belongs to; the default knows none, so only the
    // per-IP and total limits apply.
    asnLookup asnOf;
    // Bytes buffered per direction of a relayed connection.
    size_t bufferSize = 2048;
    std::chrono::steady_clock::duration streamTimeout = std::chrono::seconds(60);
    // Where the service counts what it does; it makes its own when none is given.
    std::shared_ptr<serviceStats> stats;
};

class relayService : public std::enable_shared_from_this<relayService> {
public:
    // Addresses offered with a reservation; a 4096-byte message has room for them and more.
    static constexpr size_t maxReservationAddresses = 16;

    // Registers the hop handler on `host`.
    static std::shared_ptr<relayService> start(std::shared_ptr<asyncHost> host, serviceOptions options = {});

    void close();
    bool isClosed() const { return closed_; }

    size_t reservationCount() const { return resources_.reservationCount(); }
    bool hasReservation(const peerId& peer) const;
    // Relayed connections through us right now.
    size_t circuitCount() const { return circuits_; }
    const serviceStats& stats() const { return *options_.stats; }

private:
    class circuitSlot;

    relayService(std::shared_ptr<asyncHost> host, serviceOptions options);

    static awaitable<void> handleHop(std::shared_ptr<relayService> self, incomingStream in);
    static awaitable<void> reserve(std::shared_ptr<relayService> self, incomingStream in);
    awaitable<void> connect(std::shared_ptr<relayService> self, incomingStream in, hopMessage request);
    // Answers `s` to `peer`'s `request` ("reserve", "connect", ...) and ends the stream.
    static awaitable<void> refuse(muxedStreamPtr stream, status s, peerId peer, std::string_view request);
    // refuse() for a connect request, counted.
    awaitable<void> refuseCircuit(muxedStreamPtr stream, status s, peerId peer);

    void onConnection(connectionEvent event, const connectionInfo& info);
    void dropReservation(const peerId& peer);
    void expireReservations();
    // Copies the reservation count into the stats after any change.
    void publishReservations();
    std::vector<multiaddr> relayAddresses() const;

    std::weak_ptr<asyncHost> host_;
    peerId id_;
    serviceOptions options_;
    resources resources_;
    // Streams of requests and circuits in progress, reset by close().
    std::set<std::shared_ptr<byteStream>> active_;
    size_t circuits_ = 0;
    uint64_t observer_ = 0;
    bool closed_ = false;
};

}  // namespace p2p::relay
