#pragma once
// The relay mode: the system's public meeting point. One process runs a libp2p circuit
// relay for peers behind NATs and, beside it, the coordinator's HTTP API over a fresh
// registry in memory, or over the registry in Redis that several relays share (--registry).
// It prints its peer ID, its relay addresses and the coordinator URL on standard output, then
// serves until the HTTP server fails. With --site-root it also serves a folder of
// static website files (loaded into memory at start) for the GET paths the API does not use.
// With --metrics it serves GET /metrics for Prometheus on an address of its own
// (relay_metrics.hpp).

#include "p2p/blocking/host.hpp"
#include "p2p/crypto/private_key.hpp"
#include "p2p/protocol/relay/resources.hpp"
#include "p2p/protocol/relay/service_stats.hpp"
#include "src/util/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace moravine {

// The most connections the coordinator serves at once; each costs a few KiB and a descriptor.
inline constexpr size_t relayMaxConnections = 16384;

// What the relay grants. Every agent holds a reservation all day, so the defaults serve a
// public relay: 32,768 reservations (bench/relay_reservations: each costs about 4 KiB on top
// of its peer's connection, 235 to 265 KiB together in the AddressSanitizer build, so at most
// 8.5 GiB in all), 32 per host (an IPv4 address, an IPv6 /64) and 256 per subnet (an IPv4 /24, an
// IPv6 /56): free peer identities cost nothing, so only the shares per network keep a few
// sources from holding every slot, and filling the relay takes 128 subnets. Reservations live
// an hour; 16 relayed connections per peer, calling or called. No ASN lookup is configured, so
// the per-ASN limit stays unused. The stack's own defaults are the baseline of a relay
// run beside other work (128 in all, 8 per IP address, 32 per subnet and per ASN).
p2p::relay::resourceLimits publicRelayLimits();

// Bytes buffered for each direction of a relayed connection. What a circuit holds in flight is
// set by the muxers' windows on both legs; this buffer only carries it across, and a large one
// does so in large frames: 2 KiB cut every relayed byte into 2 KiB muxer frames. 64 KiB is one
// full frame per read, 128 KiB per busy circuit (an idle one holds 4 KiB per direction).
inline constexpr size_t relayBufferSize = 64 * 1024;

// Connections the relay keeps beyond its reservations before trimming starts: peers that only
// dial through it (receivers) and peers between connecting and reserving.
inline constexpr size_t relayUnreservedConnections = 4096;

// The relay's host: TCP and QUIC v1 on every IPv4 interface on the given ports (0 lets the
// system pick), reachability public from the start, the circuit relay service within
// `limits` and with no limit on a relayed connection's duration or data, no hole punching, no
// port mapping. Errors: a
// port outside 0..65535 (an invalid listen address), or the stack's own (a port in use).
// `stats`, when given, is where the relay service counts what it does.
result<std::shared_ptr<p2p::host>> newRelayHost(p2p::privateKey identity, int64_t tcpPort, int64_t udpPort,
                                                p2p::relay::resourceLimits limits = publicRelayLimits(),
                                                std::shared_ptr<p2p::relay::serviceStats> stats = nullptr);

// The mode's entry, given the arguments after "relay". Returns only on failure: bad flags,
// key file or host errors (before anything is printed), or the HTTP server's error.
error runRelay(const std::vector<std::string>& args);

}  // namespace moravine
