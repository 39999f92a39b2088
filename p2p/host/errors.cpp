/*
 * Gives hostErrc values a Boost.System category, so they travel, compare and print like other
 * error codes.
 */
#include "p2p/host/errors.hpp"

#include <string>

namespace p2p {

namespace {

class hostCategoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "host"; }
    std::string message(int ev) const override {
        // Without a default label a compiler can warn about an enumerator left out here. A number
        // outside the enum, such as 99, falls through to the generic text.
        switch (static_cast<hostErrc>(ev)) {
            case hostErrc::closed:
                return "host closed";
            case hostErrc::onNetworkThread:
                return "blocking host call on the network thread";
            case hostErrc::dialSelf:
                return "dial to self attempted";
            case hostErrc::noAddresses:
                return "no dialable addresses";
            case hostErrc::noConnection:
                return "no connection to peer";
            case hostErrc::connectionLimit:
                return "too many connections to peer";
            case hostErrc::noListenTransport:
                return "no transport for listen address";
            case hostErrc::wrongPeer:
                return "connected to a different peer than dialled";
        }
        return "host error";
    }
};

}  // namespace

const boost::system::error_category& hostCategory() {
    // Boost.System tells categories without an id of their own apart by address, so codes must all
    // refer to this one instance.
    static const hostCategoryImpl instance;
    return instance;
}

}  // namespace p2p
