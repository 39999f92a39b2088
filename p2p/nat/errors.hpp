#pragma once
// Errors of port mapping: why a gateway was not found or did not map a port.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::nat {

enum class errc {
    noGateway = 1,        // no UPnP internet gateway or NAT-PMP router answered
    timedOut,             // the gateway did not answer a request in time
    requestFailed,        // the gateway answered a request with an error
    noExternalAddress,    // the gateway reports no usable external address
    unsupportedProtocol,  // only TCP and UDP ports can be mapped
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

}  // namespace p2p::nat

template <>
struct boost::system::is_error_code_enum<p2p::nat::errc> : std::true_type {};
