#pragma once
// Errors of the QUIC transport: handshake and authentication failures, the ways a connection
// or a stream can end, and failures of the QUIC and TLS libraries underneath.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::quic {

enum class errc {
    unsupportedAddress = 1,  // not an /ip4|ip6/.../udp/N/quic-v1 address
    handshakeFailed,         // the TLS handshake failed (no common ALPN, TLS alert, bad message)
    badCertificate,          // the peer's certificate is not a valid libp2p certificate
    peerIdMismatch,          // the remote authenticated as another peer than the one dialled
    handshakeTimeout,        // the handshake did not finish in time
    idleTimeout,             // nothing arrived from the peer for the idle timeout
    closedByPeer,            // the peer closed the connection without an error
    peerError,               // the peer closed the connection reporting an error
    protocolViolation,       // the peer broke the QUIC protocol; we closed the connection
    streamReset,             // the peer reset the stream (RESET_STREAM or STOP_SENDING)
    writeClosed,             // a write after asyncCloseWrite
    endpointClosed,          // the UDP socket under the connection was closed
    tooManyConnections,      // the listener's limit of handshakes in progress is reached
    libraryFailure,          // ngtcp2, GnuTLS or the socket failed on valid input
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

}  // namespace p2p::quic

template <>
struct boost::system::is_error_code_enum<p2p::quic::errc> : std::true_type {};
