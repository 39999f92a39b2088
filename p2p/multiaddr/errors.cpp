/*
 * Turns multiaddrErrc values into boost error codes with readable text: make_error_code pairs a
 * value with the one category object returned here, and message() maps the number back to words.
 */
#include "p2p/multiaddr/errors.hpp"

#include <string>

namespace p2p {

namespace {
class category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "p2p.multiaddr"; }
    std::string message(int ev) const override {
        switch (static_cast<multiaddrErrc>(ev)) {
            case multiaddrErrc::empty:
                return "empty multiaddr";
            case multiaddrErrc::invalidSyntax:
                return "invalid multiaddr syntax";
            case multiaddrErrc::unknownProtocol:
                return "unknown multiaddr protocol";
            case multiaddrErrc::missingValue:
                return "multiaddr protocol is missing its value";
            case multiaddrErrc::invalidValue:
                return "invalid multiaddr protocol value";
            case multiaddrErrc::truncated:
                return "truncated multiaddr";
            case multiaddrErrc::malformedVarint:
                return "malformed varint in multiaddr";
        }
        // Reached for a number outside the enum, such as 0, since an error_code can carry any int.
        return "unknown multiaddr error";
    }
};
}  // namespace

const boost::system::error_category& multiaddrCategory() {
    // Categories without an id compare by address, so every error code must refer to this single
    // instance.
    static const category instance;
    return instance;
}

}  // namespace p2p
