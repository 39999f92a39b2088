// The receiving agent's way to a sender: claiming a code once and keeping the record, and
// opening a transfer stream to the sender over the best route it can get.

#include "src/agent/local_agent.hpp"

#include "p2p/host/host.hpp"
#include "src/coordinator/client.hpp"
#include "src/http/path_escape.hpp"
#include "src/peer/routes.hpp"
#include "src/peer/sender_addresses.hpp"
#include "src/protocol/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace moravine {

namespace {

using clock = std::chrono::steady_clock;

// The first attempt, over the sender's direct addresses only.
constexpr std::chrono::seconds directAttempt{3};
// How long hole punching may take to add a direct connection beside a relayed one.
constexpr std::chrono::seconds directWait{7};
// One dial over every address. The stream's context allows a day, but a dial that has not
// made a connection in two minutes will not make one; the browser should hear so.
constexpr std::chrono::seconds connectLimit{120};

// Time left before the context's deadline, at most `cap`.
clock::duration timeLeft(const contextPtr& ctx, clock::duration cap) {
    auto deadline = ctx->deadline();
    if (!deadline) return cap;
    return std::clamp<clock::duration>(*deadline - clock::now(), clock::duration::zero(), cap);
}

}  // namespace

result<transfer> localAgent::claim(const contextPtr& ctx, const std::string& code) {
    {
        std::lock_guard lock(mu);
        if (auto it = receives.find(code); it != receives.end()) return it->second;
    }
    // The coordinator hands a code out once, so the record is what lets the session lookup
    // and every later download of the code work. The lock is not held across the request:
    // two first requests may both ask, and the coordinator lets one of them win.
    transfer record;
    const std::map<std::string, std::string> noFields;
    if (auto err = postJSON(ctx, coordinator + "/v1/transfers/" + http::pathSegmentEscape(code) + "/claim",
                            noFields, record))
        return err;
    std::lock_guard lock(mu);
    receives[code] = record;
    return record;
}

result<peerStream> localAgent::openPeerStream(const contextPtr& ctx, const transfer& record) {
    auto sender = p2p::peerId::fromString(record.PeerID);
    if (!sender) return error::fromCode(sender.error());
    const senderAddresses addresses = splitSenderAddresses(record.Addresses);

    std::optional<error> directFailure;
    bool connected = false;
    if (!addresses.direct.empty()) {
        auto ec = host->connect(*sender, addresses.direct, timeLeft(ctx, directAttempt));
        connected = !ec;
        if (ec) directFailure = error::fromCode(ec);
    }
    if (!connected) {
        if (auto ec = host->connect(*sender, addresses.all, timeLeft(ctx, connectLimit))) {
            return error(fmt::format("connect sender (direct: {}; relay: {})",
                                     directFailure ? directFailure->text() : "<nil>", ec.message()));
        }
        // Hole punching runs on its own once a relayed connection exists; give it the time to
        // add a direct one before the stream picks its connection.
        waitForDirectConnection(ctx, *host, *sender, directWait);
    }
    closeRelayedConnections(*host, *sender);

    auto opened = host->newStream(*sender, {std::string(wire::protocolId)});
    if (!opened) return error::fromCode(opened.error());
    return peerStream(std::move(*opened));
}

}  // namespace moravine
