/*
 * Gives the errc codes their Boost.System category, so that they travel as plain error_code values
 * beside those of the network layer and can be printed. make_error_code pairs a code with
 * category(), and message() turns the number back into text.
 */
#include "p2p/protocol/relay/errors.hpp"

#include <string>

namespace p2p::relay {

namespace {
class relayCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "p2p.relay"; }
    std::string message(int ev) const override {
        // The switch has no default, so a number without an enumerator, such as 0 or 99, drops out
        // of it and gets the general text at the end.
        switch (static_cast<errc>(ev)) {
            case errc::malformedMessage:
                return "malformed relay message";
            case errc::messageTooLarge:
                return "relay message too large";
            case errc::unexpectedMessage:
                return "unexpected relay message";
            case errc::reservationRefused:
                return "relay refused the reservation";
            case errc::resourceLimitExceeded:
                return "relay resource limit exceeded";
            case errc::permissionDenied:
                return "relay permission denied";
            case errc::connectionFailed:
                return "relay could not connect to the target";
            case errc::noReservation:
                return "target holds no reservation on the relay";
            case errc::malformedRequest:
                return "relay could not read our message";
            case errc::unexpectedRequest:
                return "relay did not expect our message";
            case errc::unknownStatus:
                return "relay answered an unknown status";
            case errc::invalidVoucher:
                return "invalid reservation voucher";
            case errc::invalidCircuitAddress:
                return "invalid relay circuit address";
            case errc::relayedConnection:
                return "relay request over a relayed connection";
            case errc::notReserved:
                return "no reservation with this relay";
            case errc::closed:
                return "relay closed";
        }
        return "unknown relay error";
    }
};
}  // namespace

const boost::system::error_category& category() {
    // Boost compares categories that have no id by address, so callers must all get this one
    // object; with a second instance, equal codes would compare unequal.
    static const relayCategory instance;
    return instance;
}

}  // namespace p2p::relay
