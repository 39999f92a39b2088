#pragma once
// What the host tells about a connection it keeps, and the notifications it sends when one
// opens or closes (identify, relay and hole punching listen to them).

#include "p2p/core/connection.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace p2p {

struct connectionInfo {
    uint64_t id = 0;
    peerId peer;
    multiaddr localAddress;
    multiaddr remoteAddress;
    direction dir = direction::outbound;
    std::chrono::steady_clock::time_point opened;
    size_t streams = 0;  // open streams right now

    bool isRelayed() const { return remoteAddress.isRelayed(); }
};

enum class connectionEvent { opened, closed };
using connectionObserver = std::function<void(connectionEvent, const connectionInfo&, const connectionPtr&)>;

}  // namespace p2p
