/*
 * Runs inbound and outbound upgrades through one coroutine that branches on direction: the
 * dialling side selects from its own protocol ids, the accepting side tests each id put to it
 * against its list. Each stage feeds the next: the chosen id picks the security transport, the
 * secured stream it yields carries the muxer choice, and the session built on that stream goes
 * into the returned connection. A single deadline covers both negotiations and the security
 * handshake.
 */
#include "p2p/upgrader/upgrader.hpp"

#include "p2p/core/log.hpp"
#include "p2p/core/stream_deadline.hpp"
#include "p2p/negotiate/multistream.hpp"
#include "p2p/upgrader/upgraded_connection.hpp"

namespace p2p {

upgrader::upgrader(peerId local, std::vector<std::shared_ptr<securityTransport>> security,
                   std::vector<std::shared_ptr<muxerFactory>> muxers)
    : local_(std::move(local)), security_(std::move(security)), muxers_(std::move(muxers)) {}

awaitable<std::tuple<error_code, connectionPtr>> upgrader::asyncUpgradeOutbound(
    std::shared_ptr<rawConnection> raw, peerId expected) {
    return upgrade(std::move(raw), std::move(expected), direction::outbound);
}

awaitable<std::tuple<error_code, connectionPtr>> upgrader::asyncUpgradeInbound(
    std::shared_ptr<rawConnection> raw) {
    // An accepted connection has no peer to expect, and the inbound branch never reads this
    // argument.
    return upgrade(std::move(raw), std::nullopt, direction::inbound);
}

awaitable<std::tuple<error_code, connectionPtr>> upgrader::upgrade(std::shared_ptr<rawConnection> raw,
                                                                   std::optional<peerId> expected,
                                                                   direction dir) {
    // Keeps the upgrader alive across the suspensions below, which go on to read security_ and
    // muxers_. The object must therefore be owned by a shared_ptr.
    auto self = shared_from_this();
    // The deadline closes the raw connection if the handshakes stall; every pending read then
    // fails and the coroutine below unwinds with that error.
    streamDeadline deadline(raw, handshakeTimeout);
    bool outbound = dir == direction::outbound;
    // The step the handshakes are at, for the log line of a failure.
    std::string_view step = "security negotiation";
    // Common exit for failures. An expired deadline replaces the error passed in: when the timer
    // closes raw in the middle of a read, the caller gets timed_out and not the read's own error.
    // As step is captured by reference, the log names the stage reached by then.
    auto fail = [&](error_code ec) {
        bool expired = deadline.expired();
        deadline.cancel();
        raw->close();
        if (expired) ec = asio::error::timed_out;
        P2P_LOG(security, "{} handshake with {} failed at {}: {}", outbound ? "outbound" : "inbound",
                raw->remoteAddress().toString(), step, ec.message());
        return std::tuple{ec, connectionPtr()};
    };

    // 1-2: security
    std::vector<std::string> securityIds;
    for (const auto& s : security_) securityIds.emplace_back(s->protocolId());
    error_code ec;
    std::string chosen;
    if (outbound) {
        std::tie(ec, chosen) = co_await multistream::asyncSelect(*raw, securityIds);
    } else {
        std::tie(ec, chosen) = co_await multistream::asyncNegotiate(*raw, [&](std::string_view id) {
            return std::find(securityIds.begin(), securityIds.end(), id) != securityIds.end();
        });
    }
    if (ec) co_return fail(ec);
    std::shared_ptr<securityTransport> sec;
    // There is no break, so of two transports with the same id the later one is used. The result
    // is dereferenced unchecked and relies on the negotiated id being one from the list.
    for (const auto& s : security_)
        if (s->protocolId() == chosen) sec = s;

    std::shared_ptr<secureConnection> secure;
    // step is only a view of chosen, which must stay unchanged until step is set again.
    step = chosen;
    if (outbound) {
        std::tie(ec, secure) = co_await sec->asyncSecureOutbound(raw, expected);
    } else {
        std::tie(ec, secure) = co_await sec->asyncSecureInbound(raw);
    }
    if (ec) co_return fail(ec);

    // 3-4: muxer
    step = "muxer negotiation";
    std::vector<std::string> muxerIds;
    for (const auto& m : muxers_) muxerIds.emplace_back(m->protocolId());
    std::string muxerId;
    if (outbound) {
        std::tie(ec, muxerId) = co_await multistream::asyncSelect(*secure, muxerIds);
    } else {
        std::tie(ec, muxerId) = co_await multistream::asyncNegotiate(*secure, [&](std::string_view id) {
            return std::find(muxerIds.begin(), muxerIds.end(), id) != muxerIds.end();
        });
    }
    if (ec) {
        // The secured stream is closed first, while raw beneath it has not yet been closed by
        // fail.
        secure->close();
        co_return fail(ec);
    }
    std::shared_ptr<muxerFactory> mux;
    for (const auto& m : muxers_)
        if (m->protocolId() == muxerId) mux = m;

    // The timer can fire after the last read succeeded but before this cancel. Raw is closed by
    // then, so expiry is checked once more and no dead connection is reported as a success.
    deadline.cancel();
    if (deadline.expired()) co_return fail(asio::error::timed_out);
    P2P_LOG(security, "{} connection with {} at {} secured by {}, muxed by {}",
            outbound ? "outbound" : "inbound", secure->remotePeer().toString(),
            raw->remoteAddress().toString(), chosen, muxerId);
    auto session = mux->newSession(secure, outbound);
    connectionPtr conn = std::make_shared<upgradedConnection>(secure, session, raw->localAddress(),
                                                              raw->remoteAddress(), dir, chosen, muxerId);
    co_return std::tuple{error_code{}, conn};
}

}  // namespace p2p
