#pragma once
// The peer host that senders, receivers and the agent share: one set of settings, built
// from the identity key file so the peer ID survives restarts.

#include "p2p/blocking/host_builder.hpp"
#include "src/util/error.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace moravine {

// Every IPv4 interface, ports picked by the operating system; no IPv6.
inline constexpr std::string_view peerTcpListenAddress = "/ip4/0.0.0.0/tcp/0";
inline constexpr std::string_view peerQuicListenAddress = "/ip4/0.0.0.0/udp/0/quic-v1";

// Connection trimming starts above the high-water mark and stops at the low-water mark.
inline constexpr size_t peerConnectionsLowWater = 160;
inline constexpr size_t peerConnectionsHighWater = 192;

// Loads (or creates) the key file, then builds and starts the host: listening on TCP and
// QUIC, TLS offered before Noise, yamux, identify, connection trimming, the circuit relay
// client, hole punching and port mapping. The caller owns the
// host and closes it; closing ends its connections and listeners. Errors: loadIdentity's,
// or the stack's own (a port that cannot be bound), unchanged.
result<std::shared_ptr<p2p::host>> newPeerHost(const std::filesystem::path& keyPath);

// The settings newPeerHost builds with, for the given identity.
p2p::hostOptions peerHostOptions(p2p::privateKey identity);

}  // namespace moravine
