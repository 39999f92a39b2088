#pragma once
// The relay mode: the system's public meeting point. One process runs a libp2p circuit
// relay for peers behind NATs and, beside it, the coordinator's HTTP API over a fresh
// registry in memory, or over the registry in Redis that several relays share (--registry).
// It prints its peer ID, its relay addresses and the coordinator URL on standard output, then
// serves until the HTTP server fails. With --site-root it also serves a folder of
// static website files (loaded into memory at start) for the GET paths the API does not use.

#include "p2p/crypto/private_key.hpp"
#include "p2p/host/host.hpp"
#include "src/util/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace moravine {

// The most connections the coordinator serves at once; each costs a few KiB and a descriptor.
inline constexpr size_t relayMaxConnections = 16384;

// What the relay grants: reservations for an hour, at most 128 in all, 8 per IP address and
// 32 per autonomous system; 16 relayed connections per peer, calling or called; 2048-byte
// buffers for each direction of a relayed connection.
inline constexpr std::chrono::seconds relayReservationTtl{3600};
inline constexpr size_t relayMaxReservations = 128;
inline constexpr size_t relayMaxReservationsPerIp = 8;
inline constexpr size_t relayMaxReservationsPerAsn = 32;
inline constexpr size_t relayMaxCircuitsPerPeer = 16;
inline constexpr size_t relayBufferSize = 2048;

// The relay's host: TCP and QUIC v1 on every IPv4 interface on the given ports (0 lets the
// system pick), reachability public from the start, the circuit relay service with no limit
// on a relayed connection's duration or data, no hole punching, no port mapping. Errors: a
// port outside 0..65535 (an invalid listen address), or the stack's own (a port in use).
result<std::shared_ptr<p2p::host>> newRelayHost(p2p::privateKey identity, int64_t tcpPort, int64_t udpPort);

// The mode's entry, given the arguments after "relay". Returns only on failure: bad flags,
// key file or host errors (before anything is printed), or the HTTP server's error.
error runRelay(const std::vector<std::string>& args);

}  // namespace moravine
