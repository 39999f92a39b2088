/*
 * Converts between QUIC multiaddresses and UDP endpoints, with isQuicAddress as the shape check
 * that toUdpEndpoint relies on.
 */
#include "p2p/transport/quic/address.hpp"

#include "p2p/transport/quic/errors.hpp"

#include <string>

namespace p2p::quic {

bool isQuicAddress(const multiaddr& address, bool allowPeerId) {
    const auto& parts = address.components();
    size_t n = parts.size();
    // Counting three parts instead of four leaves the trailing peer id out of the checks below.
    if (allowPeerId && n == 4 && parts[3].code == multiaddrProtocol::p2p) n = 3;
    if (n != 3) return false;
    return (parts[0].code == multiaddrProtocol::ip4 || parts[0].code == multiaddrProtocol::ip6) &&
           parts[1].code == multiaddrProtocol::udp && parts[2].code == multiaddrProtocol::quicV1;
}

boost::system::result<boost::asio::ip::udp::endpoint> toUdpEndpoint(const multiaddr& address) {
    // Peer ids are not allowed by default, so an address still ending in /p2p is refused here.
    if (!isQuicAddress(address)) return make_error_code(errc::unsupportedAddress);
    auto ip = address.ipAddress();
    auto port = address.port(multiaddrProtocol::udp);
    if (!ip || !port) return make_error_code(errc::unsupportedAddress);
    return boost::asio::ip::udp::endpoint(*ip, *port);
}

multiaddr toQuicAddress(const boost::asio::ip::udp::endpoint& endpoint) {
    auto ip = endpoint.address();
    // An IPv4-mapped IPv6 address is the IPv4 peer it stands for.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    } else if (ip.is_v6()) {
        // Rebuilding from the bare bytes drops the scope id, which to_string would otherwise
        // append as a %zone suffix.
        ip = boost::asio::ip::address_v6(ip.to_v6().to_bytes());  // a multiaddr has no zone here
    }
    std::string text = ip.is_v4() ? "/ip4/" : "/ip6/";
    text += ip.to_string();
    text += "/udp/" + std::to_string(endpoint.port()) + "/quic-v1";
    // Built from a valid endpoint, so the text always parses.
    return multiaddr::fromString(text).value();
}

}  // namespace p2p::quic
