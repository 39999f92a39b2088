/*
 * Sorts connections by transport and counts those open now and those opened so far.
 * tallyConnections creates the shared tally and sends watch() to the network thread, where it
 * registers an observer that updates the counters on later events. The observer shares ownership
 * of the tally and of the set of counted ids, so both outlive the calls that made them.
 */
#include "src/peer/connection_tally.hpp"

#include <set>

namespace moravine {

namespace {

using p2p::multiaddrProtocol;

// Runs on the network thread; the parameters live in the coroutine's frame.
p2p::awaitable<bool> watch(std::shared_ptr<p2p::basicHost> core, std::shared_ptr<connectionTally> tally) {
    // Ids of the connections counted as opened, so that one open before the tally started
    // never takes a closing off the count.
    auto counted = std::make_shared<std::set<uint64_t>>();
    core->network()->addObserver([tally, counted](p2p::connectionEvent event, const p2p::connectionInfo& info,
                                                  const p2p::connectionPtr&) {
        const size_t transport = connectionTransport(info.remoteAddress);
        if (event == p2p::connectionEvent::opened) {
            counted->insert(info.id);
            // Relaxed order is enough because no other data is published through these counters; a
            // reader may briefly see one raised before the other.
            tally->open[transport].fetch_add(1, std::memory_order_relaxed);
            // Never lowered again, so it can serve as a running total.
            tally->opened[transport].fetch_add(1, std::memory_order_relaxed);
        } else if (counted->erase(info.id) > 0) {
            // erase() removes an id once, so a repeated closing or one of an uncounted connection
            // changes nothing here.
            tally->open[transport].fetch_sub(1, std::memory_order_relaxed);
        }
    });
    co_return true;
}

}  // namespace

// Goes from the most specific protocol to the plainest, because an address also names the layers
// beneath: a secure WebSocket address contains tcp as well and would be counted as "tcp" if that
// test came first.
size_t connectionTransport(const p2p::multiaddr& remote) {
    auto index = [](std::string_view name) {
        for (size_t i = 0; i < connectionTransports.size(); ++i)
            if (connectionTransports[i] == name) return i;
        // An unknown name falls to the last entry, so "other" has to stay at the end of the array.
        return connectionTransports.size() - 1;
    };
    if (remote.isRelayed()) return index("relayed");
    if (remote.hasProtocol(multiaddrProtocol::webtransport)) return index("webtransport");
    if (remote.hasProtocol(multiaddrProtocol::webrtcDirect) || remote.hasProtocol(multiaddrProtocol::webrtc))
        return index("webrtc");
    if (remote.hasProtocol(multiaddrProtocol::ws) || remote.hasProtocol(multiaddrProtocol::wss))
        return index("websocket");
    if (remote.hasProtocol(multiaddrProtocol::quicV1) || remote.hasProtocol(multiaddrProtocol::quic))
        return index("quic");
    if (remote.hasProtocol(multiaddrProtocol::tcp)) return index("tcp");
    return index("other");
}

std::shared_ptr<connectionTally> tallyConnections(p2p::host& h) {
    auto tally = std::make_shared<connectionTally>();
    auto core = h.core();
    h.thread()->call<bool>([core, tally] { return watch(core, tally); }, false);
    return tally;
}

}  // namespace moravine
