#pragma once
// Errors of circuit relay v2: what we found wrong in a message, and what a relay or a
// target refused (one code per non-OK status a remote can answer).

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::relay {

enum class errc {
    malformedMessage = 1,   // a message that does not decode, or lacks a field its type needs
    messageTooLarge,        // a length prefix above maxMessageSize
    unexpectedMessage,      // a message of the wrong type for the step we are at
    reservationRefused,     // the relay answered RESERVATION_REFUSED
    resourceLimitExceeded,  // the relay answered RESOURCE_LIMIT_EXCEEDED
    permissionDenied,       // the relay or the target answered PERMISSION_DENIED
    connectionFailed,       // the relay answered CONNECTION_FAILED (it could not reach the target)
    noReservation,          // the relay answered NO_RESERVATION: the target holds no slot there
    malformedRequest,       // the remote answered MALFORMED_MESSAGE to what we sent
    unexpectedRequest,      // the remote answered UNEXPECTED_MESSAGE to what we sent
    unknownStatus,          // a status answer without a status we know
    invalidVoucher,         // the reservation voucher is not signed by the relay, or not for us
    invalidCircuitAddress,  // an address that is not <relay address>/p2p/<relay>/p2p-circuit
    relayedConnection,      // a relay request over a connection that is itself relayed
    notReserved,            // no reservation is held with this relay
    closed,                 // the relay client or service was closed
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

}  // namespace p2p::relay

template <>
struct boost::system::is_error_code_enum<p2p::relay::errc> : std::true_type {};
