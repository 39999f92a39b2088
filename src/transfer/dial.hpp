#pragma once
// Opening a transfer stream to the sender of a claimed record, the one way every receiver
// does it:
//
//  1. dial the sender's direct addresses alone, for a short first attempt;
//  2. failing that, dial every address (the relay circuit among them);
//  3. over a relayed connection, give hole punching a bounded time to add a direct one;
//  4. optionally drop the relayed connections once a direct one exists;
//  5. open the stream on the best connection there is.
//
// What the receivers make differ is a dialPolicy. Every wait is bounded by the policy and by
// `ctx`'s deadline. Blocks the calling thread; never call it on the host's network thread.

#include "p2p/blocking/host.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/peer/peer_stream.hpp"
#include "src/sync/context.hpp"
#include "src/util/error.hpp"

#include <chrono>
#include <optional>

namespace moravine {

struct dialPolicy {
    using duration = std::chrono::steady_clock::duration;
    duration directAttempt;  // step 1
    duration connectLimit;   // step 2
    duration directWait;     // step 3
    // When set, step 3 looks for a direct connection this often; otherwise it wakes on the
    // swarm's connection events.
    std::optional<duration> directPoll;
    bool closeRelayed = false;  // step 4
};

// Errors: the peer ID's, "connect sender (direct: ...; relay: ...)", the stream's.
result<peerStream> openTransferStream(const contextPtr& ctx, p2p::host& host, const transfer& record,
                                      const dialPolicy& policy);

}  // namespace moravine
