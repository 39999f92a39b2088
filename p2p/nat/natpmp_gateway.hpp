#pragma once
// NAT-PMP (RFC 6886) through libnatpmp: requests go to the default router's UDP port 5351.

#include "p2p/nat/gateway.hpp"

namespace p2p::nat {

// Asks the default router for its external address; a router that answers speaks NAT-PMP.
// Each request waits at most `timeout` (libnatpmp's own retry schedule runs inside it).
result<std::unique_ptr<gateway>> discoverNatPmp(std::chrono::milliseconds timeout);

}  // namespace p2p::nat
