#pragma once
// What a WebSocket multiaddress asks the dialler to do (libp2p WebSockets spec, "Addressing"):
//
//   /ip4|ip6|dns|dns4|dns6/HOST[/tcp/PORT]/ws                 plain, port 80 by default
//   /ip4|ip6|dns|dns4|dns6/HOST[/tcp/PORT]/wss                TLS, port 443 by default
//   /ip4|ip6|dns|dns4|dns6/HOST[/tcp/PORT]/tls[/sni/NAME]/ws  TLS, the same as /wss
//
// No I/O: the dialler resolves, connects and verifies what this describes.

#include "p2p/multiaddr/multiaddr.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace p2p::ws {

struct wsTarget {
    std::string host;     // an IP address text or a DNS name
    bool isName = false;  // host is a DNS name to resolve
    bool v4 = true;       // address families a name may resolve to (/dns4, /dns6 narrow them)
    bool v6 = true;
    uint16_t port = 0;
    bool secure = false;  // TLS under the WebSocket
    // The name the server's certificate must carry, also sent as SNI (RFC 6066 §3); empty for
    // an IP host without /sni, whose certificate must then name the IP address.
    std::string serverName;
    // The HTTP Host header value: host and port, an IPv6 address in brackets.
    std::string hostHeader() const;
    // What follows /tcp/PORT in the address: "/ws", "/tls/ws" or "/tls/sni/NAME/ws".
    std::string suffix() const;
};

// The target of an address without a trailing /p2p; errc::unsupportedAddress for anything else.
boost::system::result<wsTarget> parseWsAddress(const multiaddr& address);

}  // namespace p2p::ws
