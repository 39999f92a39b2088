#pragma once
// Listen addresses as peers can use them: a listener on 0.0.0.0 (or ::) is reachable on
// every address of the machine's interfaces, so that is what the host reports, as libp2p
// hosts do. IPv4 wildcards expand to IPv4 interface addresses only, IPv6 wildcards to
// IPv6 ones (link-local excluded: they need a zone to be dialled).

#include "p2p/multiaddr/multiaddr.hpp"

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace p2p {

// The machine's interface addresses that are up, loopback included (getifaddrs).
std::vector<boost::asio::ip::address> interfaceAddresses();

// Each address in order; a wildcard one replaced by one address per matching interface
// address. Duplicates are dropped, keeping the first.
std::vector<multiaddr> expandWildcards(const std::vector<multiaddr>& addresses,
                                       const std::vector<boost::asio::ip::address>& interfaces);

}  // namespace p2p
