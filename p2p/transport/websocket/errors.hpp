#pragma once
// Errors of the WebSocket transport's own making. Failures underneath keep their own codes:
// sockets and name lookups (asio), TLS and certificate checks (asio::ssl), the HTTP upgrade
// and WebSocket framing (beast::websocket).

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::ws {

enum class errc {
    unsupportedAddress = 1,  // not a /ws, /wss or /tls/ws address over an IP or DNS host
    listenUnsupported,       // the transport only dials
    noHalfClose,             // WebSocket cannot end one direction alone while the peer still sends
    truncated,               // the TCP connection ended without a close frame
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

}  // namespace p2p::ws

template <>
struct boost::system::is_error_code_enum<p2p::ws::errc> : std::true_type {};
