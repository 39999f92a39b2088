#pragma once
// Settings of the WebSocket transport.

#include <chrono>
#include <string>
#include <vector>

namespace p2p::ws {

struct config {
    // Name lookup, TCP connect, TLS and the HTTP upgrade together must finish in this time.
    std::chrono::milliseconds dialTimeout{std::chrono::seconds(10)};
    // PEM certificates that /wss and /tls/ws servers may chain to besides the system's roots
    // (a private CA, or a test's self-signed certificate).
    std::vector<std::string> extraTrustAnchors;
};

}  // namespace p2p::ws
