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
    // ngtcp2 restarts the idle timer when it sends the first ack-eliciting packet after
    // hearing from the peer, so a vanished peer is noticed keepAlive + idleTimeout after its
    // last packet: 5 s + 10 s = 15 s, against 45 s with 15 s + 30 s. That is close to what a
    // TCP connection shows (its yamux pings and the socket's resets), and a live peer's
    // keep-alive answer comes well within 10 s on any path we serve.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
    // An idle connection sends a PING this often, so NAT mappings and the peer's idle timer
    // stay fresh; well under idleTimeout so one lost PING does not end a live connection.
    // Zero turns keep-alive off.
    std::chrono::milliseconds keepAlive{std::chrono::seconds(5)};

    // Congestion control of what we send. Reno and Cubic take every loss for congestion and
    // cut their window, so on a long path with some random loss (Wi-Fi, a busy uplink) they
    // stay far below the link's rate: about a fifth of 100 Mbit/s at 1% loss and 80 ms, and
    // less at 3%. BBR and BBR v2 pace at the bottleneck rate and round trip they measure and
    // do not back off for random loss alone: both reach 80-85% of that link; v2 is the
    // default, as it came out ahead in every cell we measured (bench/links) and it still
    // yields when the loss is its own queue overflowing.
    enum class congestion { reno, cubic, bbr, bbr2 };
    congestion congestionControl = congestion::bbr2;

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

    // Inbound handshakes in progress per listening socket; beyond this the oldest is closed
    // to make room for a new one. Each lasts at most handshakeTimeout, which silence cannot
    // extend.
    size_t maxPendingHandshakes = 1024;
    // One source address's share of them (an IPv6 source is its /64); more Initial packets
    // from it are dropped, so that a few sources sending Initials and nothing more cannot
    // keep everyone else out.
    size_t maxPendingHandshakesPerSource = 8;
    // Established inbound connections waiting for asyncAccept; more are closed.
    size_t acceptBacklog = 64;
};

}  // namespace p2p::quic
