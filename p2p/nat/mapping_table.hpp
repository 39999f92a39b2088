#pragma once
// The bookkeeping of port mapping, with no I/O: which listening ports to map, what the
// gateway granted, when each mapping is due for renewal, and the external addresses the
// granted mappings make. The port mapper's thread drives it; tests drive it with a clock.
//
// Mappable listen addresses: /ip4/<any or one address>/tcp/<port> and
// /ip4/.../udp/<port>/quic-v1 (other UDP protocols ride on the same port too, so any
// /udp/<port>/... counts). IPv6 has no NAT to ask, and loopback listeners are not for others.

#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/nat/gateway.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace p2p::nat {

class mappingTable {
public:
    using clock = std::chrono::steady_clock;

    // A refused or unanswered mapping is asked for again after this.
    static constexpr std::chrono::seconds retryInterval{300};
    // Renewal of a mapping with a lifetime comes at this share of it, before it runs out.
    static constexpr int renewDivisor = 2;
    // Mappings that never expire are still asked for again now and then: a router that
    // rebooted has forgotten them.
    static constexpr std::chrono::seconds permanentRecheck{1800};

    struct mapping {
        protocol proto = protocol::tcp;
        uint16_t internalPort = 0;
        std::vector<multiaddr> listenAddresses;  // the listen addresses on this port
        std::optional<uint16_t> externalPort;    // while the gateway grants it
        clock::time_point due;                   // when to ask (again)
    };

    // Everything due now (at `now`).
    explicit mappingTable(const std::vector<multiaddr>& listenAddresses,
                          clock::time_point now = clock::now());

    const std::vector<mapping>& mappings() const { return mappings_; }
    // Indexes of the mappings due at `now`, in table order.
    std::vector<size_t> due(clock::time_point now) const;
    // The earliest time anything is due; nullopt for an empty table.
    std::optional<clock::time_point> nextDue() const;

    void granted(size_t index, grantedMapping grant, clock::time_point now);
    void failed(size_t index, clock::time_point now);
    // nullopt when the gateway has no usable external address (its mappings are then of no use).
    void setExternalAddress(std::optional<asio::ip::address_v4> address);
    const std::optional<asio::ip::address_v4>& externalAddress() const { return external_; }

    // The addresses the granted mappings make reachable: each listen address with the
    // external address and port in place of its own, in table order.
    std::vector<multiaddr> externalAddresses() const;

private:
    std::vector<mapping> mappings_;
    std::optional<asio::ip::address_v4> external_;
};

// The mapping a listen address needs, if any: its protocol and port.
std::optional<std::pair<protocol, uint16_t>> mappableAddress(const multiaddr& address);

}  // namespace p2p::nat
