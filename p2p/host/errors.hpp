#pragma once
// Errors of the host: its own refusals, apart from what transports, security and muxers
// report (those come back unchanged).

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p {

enum class hostErrc {
    closed = 1,         // the host was closed
    onNetworkThread,    // a blocking call was made from the network thread (it would deadlock)
    dialSelf,           // a dial to our own peer ID
    noAddresses,        // no address of the peer that a transport can dial
    noConnection,       // no open connection to the peer
    connectionLimit,    // the peer already has the most connections we keep to one peer
    noListenTransport,  // no transport can listen on the address
    wrongPeer,          // a transport handed back a connection to another peer than dialled
};

const boost::system::error_category& hostCategory();

inline boost::system::error_code make_error_code(hostErrc e) {
    return {static_cast<int>(e), hostCategory()};
}

}  // namespace p2p

template <>
struct boost::system::is_error_code_enum<p2p::hostErrc> : std::true_type {};
