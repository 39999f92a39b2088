/*
 * Converts between WebSocket multiaddresses and wsTarget. parseWsAddress walks the components left
 * to right with one index, which must end exactly at the end of the list; hostHeader and suffix
 * then build text from the resulting fields.
 */
#include "p2p/transport/websocket/ws_address.hpp"

#include "p2p/transport/websocket/errors.hpp"

#include <fmt/format.h>

namespace p2p::ws {

using P = multiaddrProtocol;

std::string wsTarget::hostHeader() const {
    // Brackets keep an IPv6 address's colons apart from the port's: "::1" with port 80 gives
    // "[::1]:80".
    bool bracket = !isName && host.find(':') != std::string::npos;
    return bracket ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string wsTarget::suffix() const {
    if (!secure) return "/ws";
    // A name equal to the host is left out, because parsing the shorter form restores it.
    if (!serverName.empty() && serverName != host) return "/tls/sni/" + serverName + "/ws";
    return "/tls/ws";
}

boost::system::result<wsTarget> parseWsAddress(const multiaddr& address) {
    const auto& c = address.components();
    auto unsupported = make_error_code(errc::unsupportedAddress);
    if (c.empty()) return unsupported;
    wsTarget t;
    switch (c[0].code) {
        case P::ip4:
        case P::ip6:
            break;
        case P::dns4:
            t.v6 = false;
            t.isName = true;
            break;
        case P::dns6:
            t.v4 = false;
            t.isName = true;
            break;
        case P::dns:
            t.isName = true;
            break;
        default:
            return unsupported;
    }
    t.host = c[0].valueString();
    size_t i = 1;
    bool explicitPort = i < c.size() && c[i].code == P::tcp;
    if (explicitPort) {
        // The port is stored high byte first: 0x01, 0xBB gives 256 + 187 = 443.
        t.port = static_cast<uint16_t>(c[i].value[0] << 8 | c[i].value[1]);
        ++i;
    }
    if (i < c.size() && c[i].code == P::wss) {
        t.secure = true;
        ++i;
    } else {
        if (i < c.size() && c[i].code == P::tls) {
            t.secure = true;
            ++i;
            if (i < c.size() && c[i].code == P::sni) {
                t.serverName = c[i].valueString();
                ++i;
            }
        }
        if (i >= c.size() || c[i].code != P::ws) return unsupported;
        ++i;
    }
    // Leftover components, such as a trailing /p2p, make the address unsupported.
    if (i != c.size()) return unsupported;
    if (!explicitPort) t.port = t.secure ? 443 : 80;
    // Only an explicit /tcp/0 gets here with port 0, as both defaults are nonzero.
    if (t.port == 0) return unsupported;
    if (t.secure && t.serverName.empty() && t.isName) t.serverName = t.host;
    return t;
}

}  // namespace p2p::ws
