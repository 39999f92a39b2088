#pragma once
// Tunables of the QUIC transport. The defaults suit a file transfer tool: windows wide enough
// for a fast long path, timeouts like go-libp2p's.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace p2p::quic {

struct config {
    // A handshake that has not completed by then fails with errc::handshakeTimeout.
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
    // A connection that hears nothing from its peer this long ends with errc::idleTimeout.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    // An idle connection sends a PING this often, so NAT mappings and the peer's idle timer
    // stay fresh. Zero turns keep-alive off.
    std::chrono::milliseconds keepAlive{std::chrono::seconds(15)};

    // Flow control. A window caps throughput at window / RTT: 16 MiB per stream is 160 MiB/s
    // at 100 ms. ngtcp2 grows the windows up to the maxima when the reader keeps up.
    uint64_t streamWindow = 16 << 20;
    uint64_t maxStreamWindow = 32 << 20;
    uint64_t connectionWindow = 64 << 20;
    uint64_t maxConnectionWindow = 128 << 20;

    // Streams the peer may have open at once; further opens wait for MAX_STREAMS.
    uint64_t maxIncomingStreams = 256;
    // Unsent bytes a stream queues before asyncWrite waits. Sent but unacknowledged bytes
    // are bounded separately, by the congestion window and the peer's flow-control window.
    size_t streamSendBuffer = 1 << 20;

    // Inbound handshakes in progress per listening socket; more Initial packets are dropped.
    size_t maxPendingHandshakes = 64;
    // Established inbound connections waiting for asyncAccept; more are closed.
    size_t acceptBacklog = 64;
};

}  // namespace p2p::quic
