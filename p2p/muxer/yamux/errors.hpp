#pragma once
// Errors of the yamux session and its streams. Protocol violations by the peer, limits we
// enforce, and the peer's own reasons for ending the session are kept apart.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::yamux {

enum class errc {
    invalidVersion = 1,   // a frame header with a version other than 0
    invalidType,          // a frame type outside data, window update, ping and go away
    invalidStreamId,      // stream id 0 on a stream frame, or a new stream with our parity
    unknownStream,        // a frame for a stream the peer never opened
    duplicateStream,      // a SYN that reuses a stream id
    windowExceeded,       // data beyond the receive window we advertised
    dataAfterFin,         // data on a stream the peer already half-closed
    remoteGoAway,         // the peer sent go away: no new streams on this session
    remoteProtocolError,  // the peer ended the session reporting a protocol error of ours
    remoteInternalError,  // the peer ended the session reporting an internal error
    sessionClosed,        // the session is closed
    tooManyStreams,       // the local limit on concurrent streams is reached
    streamIdsExhausted,   // every stream id of our parity has been used
    tooManyPings,         // too many pings waiting for an answer
    pingTimeout,          // a ping got no answer in time
    keepAliveTimeout,     // the keep-alive ping got no answer: the connection is dead
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

// True for the errors that mean the peer broke the protocol (we answer with a
// protocol-error go away).
bool isProtocolViolation(const boost::system::error_code& ec);

}  // namespace p2p::yamux

template <>
struct boost::system::is_error_code_enum<p2p::yamux::errc> : std::true_type {};
