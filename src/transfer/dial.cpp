/*
 * Connects to a sender and opens the stream its file will come over. Direct addresses are tried
 * first, and a failure there is only kept for the error text while the full address list is
 * dialled. After that second dial the code waits for a direct connection, either by polling or
 * through the event-driven helper, and goes on with what it has if none appears. Each step relies
 * on connections the host holds from the step before, so their order matters.
 */
#include "src/transfer/dial.hpp"

#include "src/peer/routes.hpp"
#include "src/peer/sender_addresses.hpp"
#include "src/protocol/messages.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace moravine {

namespace {

using clock = std::chrono::steady_clock;

// Time left before the context's deadline, at most `cap`.
clock::duration timeLeft(const contextPtr& ctx, clock::duration cap) {
    auto deadline = ctx->deadline();
    if (!deadline) return cap;
    // The lower bound turns a deadline already passed into a zero wait instead of a negative one.
    // With a cap of 5 s, a deadline 2 s away gives 2 s, and one 20 s away gives 5 s.
    return std::clamp<clock::duration>(*deadline - clock::now(), clock::duration::zero(), cap);
}

void pollForDirectConnection(const contextPtr& ctx, p2p::host& host, const p2p::peerId& sender,
                             clock::duration limit, clock::duration every) {
    const auto end = clock::now() + limit;
    // The connection is looked for before the clock is read, so a direct one that already exists
    // ends the wait at once.
    while (!hasDirectConnection(host, sender) && clock::now() < end) {
        if (ctx->waitFor(every)) break;
    }
}

}  // namespace

result<peerStream> openTransferStream(const contextPtr& ctx, p2p::host& host, const transfer& record,
                                      const dialPolicy& policy) {
    auto sender = p2p::peerId::fromString(record.PeerID);
    if (!sender) return error::fromCode(sender.error());
    const senderAddresses addresses = splitSenderAddresses(record.Addresses);

    std::optional<error> directFailure;
    bool connected = false;
    if (!addresses.direct.empty()) {
        auto ec = host.connect(*sender, addresses.direct, timeLeft(ctx, policy.directAttempt));
        connected = !ec;
        if (ec) directFailure = error::fromCode(ec);
    }
    if (!connected) {
        if (auto ec = host.connect(*sender, addresses.all, timeLeft(ctx, policy.connectLimit))) {
            // "<nil>" stands for no direct attempt at all, because the record listed no direct
            // address.
            return error(fmt::format("connect sender (direct: {}; relay: {})",
                                     directFailure ? directFailure->text() : "<nil>", ec.message()));
        }
        // Hole punching runs on its own once a relayed connection exists; give it the time to
        // add a direct one before the stream picks its connection.
        if (policy.directPoll) {
            pollForDirectConnection(ctx, host, *sender, policy.directWait, *policy.directPoll);
        } else {
            waitForDirectConnection(ctx, host, *sender, policy.directWait);
        }
    }
    if (policy.closeRelayed) closeRelayedConnections(host, *sender);

    auto opened = host.newStream(*sender, {std::string(wire::protocolId)});
    if (!opened) return error::fromCode(opened.error());
    return peerStream(std::move(*opened));
}

}  // namespace moravine
