#pragma once
// Errors of hole punching: what we found wrong in a DCUtR message or stream, and why an
// upgrade to a direct connection did not happen.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::holepunch {

enum class errc {
    messageTooLarge = 1,  // a length prefix above maxMessageSize
    malformedMessage,     // a bad length prefix, or bytes that are not a HolePunch message
    unexpectedMessage,    // a SYNC where a CONNECT belongs, or the reverse
    noAddresses,          // one side has no address a hole punch could use
    notRelayed,           // a DCUtR stream on a connection that is not a relayed one we dialled
    noRelayedConnection,  // no relayed connection to the peer to coordinate over
    attemptsFailed,       // every attempt ended without a direct connection
    inProgress,           // a hole punch with this peer is already running
    closed,               // the service was closed
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

}  // namespace p2p::holepunch

template <>
struct boost::system::is_error_code_enum<p2p::holepunch::errc> : std::true_type {};
