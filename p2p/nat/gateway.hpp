#pragma once
// A gateway that forwards ports of its external address to us: a UPnP internet gateway
// device or a NAT-PMP router. Calls block (network round trips with their own time limits),
// so they run on the port mapper's own thread, never on the stack's network thread.

#include "p2p/core/asio.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace p2p::nat {

enum class protocol { tcp, udp };

struct grantedMapping {
    uint16_t externalPort = 0;
    // How long the gateway keeps it; zero for a mapping that lasts until removed.
    std::chrono::seconds lifetime{0};
};

class gateway {
public:
    virtual ~gateway() = default;
    // "upnp" or "nat-pmp".
    virtual std::string_view name() const = 0;
    virtual result<asio::ip::address_v4> externalAddress() = 0;
    // Asks for `internalPort` on our address to be reachable from outside, preferably on the
    // same external port, for `lease`. Renewing is asking again.
    virtual result<grantedMapping> addMapping(protocol proto, uint16_t internalPort,
                                              std::chrono::seconds lease) = 0;
    // Removes a mapping we made; errors are of no use to the caller, who is leaving.
    virtual void deleteMapping(protocol proto, uint16_t internalPort, uint16_t externalPort) = 0;
};

// Finds the gateway of our network: NAT-PMP first (one quick round trip to the default
// router), then UPnP (a multicast search that waits `timeout` for answers).
// errc::noGateway when neither answers.
result<std::unique_ptr<gateway>> discoverGateway(std::chrono::milliseconds timeout);

}  // namespace p2p::nat
