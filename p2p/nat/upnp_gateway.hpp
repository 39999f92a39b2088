#pragma once
// UPnP internet gateway devices (IGD v1 and v2) through miniupnpc: an SSDP search on the
// local network, then SOAP calls to the device's WANIPConnection (or WANPPPConnection)
// service.

#include "p2p/nat/gateway.hpp"

namespace p2p::nat {

// Searches for `timeout` and keeps the first gateway that reports itself connected.
result<std::unique_ptr<gateway>> discoverUpnp(std::chrono::milliseconds timeout);

}  // namespace p2p::nat
