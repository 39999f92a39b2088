#pragma once
// QUIC multiaddresses (https://github.com/libp2p/specs/blob/master/quic/README.md): exactly
// /ip4/A/udp/P/quic-v1 or /ip6/A/udp/P/quic-v1. The draft-29 form (/quic) is not spoken.

#include "p2p/multiaddr/multiaddr.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

namespace p2p::quic {

// Whether `address` is a QUIC v1 address, optionally followed by one /p2p component.
bool isQuicAddress(const multiaddr& address, bool allowPeerId = false);

// The UDP endpoint of a QUIC address; errc::unsupportedAddress for anything else.
boost::system::result<boost::asio::ip::udp::endpoint> toUdpEndpoint(const multiaddr& address);

// /ip4|ip6/A/udp/P/quic-v1 for a UDP endpoint.
multiaddr toQuicAddress(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace p2p::quic
