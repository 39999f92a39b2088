/*
 * Gives the transport's own error codes their category, so they travel as ordinary error_code
 * values with readable messages.
 */
#include "p2p/transport/websocket/errors.hpp"

#include <string>

namespace p2p::ws {

namespace {
class wsCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "p2p.websocket"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::unsupportedAddress:
                return "unsupported WebSocket address";
            case errc::listenUnsupported:
                return "the WebSocket transport does not listen";
            case errc::noHalfClose:
                return "WebSocket cannot close one direction while the peer still sends";
            case errc::truncated:
                return "WebSocket connection ended without a close frame";
        }
        // Reached by values outside errc, since an error_code can carry any int.
        return "unknown WebSocket error";
    }
};
}  // namespace

const boost::system::error_category& category() {
    // Categories compare by address, so every code must refer to this single instance.
    static const wsCategory instance;
    return instance;
}

}  // namespace p2p::ws
