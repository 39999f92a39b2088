/*
 * Gives the hole punch error codes their Boost category, which turns a code's number into text.
 * make_error_code pairs an errc value with category(), and message() is looked up from that number
 * when the text is wanted.
 */
#include "p2p/protocol/holepunch/errors.hpp"

#include <string>

namespace p2p::holepunch {

namespace {

class categoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "holepunch"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::messageTooLarge:
                return "hole punch message too large";
            case errc::malformedMessage:
                return "malformed hole punch message";
            case errc::unexpectedMessage:
                return "unexpected hole punch message";
            case errc::noAddresses:
                return "no addresses to hole punch";
            case errc::notRelayed:
                return "hole punch stream not on a relayed connection we dialled";
            case errc::noRelayedConnection:
                return "no relayed connection to the peer";
            case errc::attemptsFailed:
                return "all hole punch attempts failed";
            case errc::inProgress:
                return "hole punch already in progress";
            case errc::closed:
                return "hole punch service closed";
        }
        // Reached for numbers outside errc, such as 0, since the enum starts at 1.
        return "hole punch error";
    }
};

}  // namespace

const boost::system::error_category& category() {
    // Built on first use and never replaced: Boost tells categories without an id apart by
    // address, so comparisons rely on this single instance.
    static const categoryImpl instance;
    return instance;
}

}  // namespace p2p::holepunch
