#pragma once
// Counts a host's connections by transport as they open and close, for the relay's metrics:
// the tally watches the swarm's connection events on the network thread and keeps relaxed
// atomics that any thread may read.

#include "p2p/blocking/host.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace moravine {

// The transports connections are counted under; a fixed set, so the labels stay few.
inline constexpr std::array<std::string_view, 7> connectionTransports{
    "tcp", "quic", "websocket", "webtransport", "webrtc", "relayed", "other"};

// Which of connectionTransports a connection with this remote address runs over.
size_t connectionTransport(const p2p::multiaddr& remote);

struct connectionTally {
    // Open now, and opened since the tally started, by transport.
    std::array<std::atomic<uint64_t>, connectionTransports.size()> open{};
    std::array<std::atomic<uint64_t>, connectionTransports.size()> opened{};
};

// Starts counting `h`'s connections from now on (those already open are not counted, and their
// closing is not either). Call from any thread but the network thread, once per host.
std::shared_ptr<connectionTally> tallyConnections(p2p::host& h);

}  // namespace moravine
