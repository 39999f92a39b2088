/*
 * Gives the port mapping codes a Boost.System category, so that an error_code made from errc
 * carries a readable message.
 */
#include "p2p/nat/errors.hpp"

#include <string>

namespace p2p::nat {

namespace {

class categoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "nat"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::noGateway:
                return "no port mapping gateway found";
            case errc::timedOut:
                return "port mapping gateway did not answer in time";
            case errc::requestFailed:
                return "port mapping request refused";
            case errc::noExternalAddress:
                return "port mapping gateway has no external address";
            case errc::unsupportedProtocol:
                return "port mapping supports TCP and UDP only";
        }
        // Reached by values that match no enumerator, such as 0.
        return "port mapping error";
    }
};

}  // namespace

const boost::system::error_category& category() {
    // A category without an id of its own is compared by address, so every code must refer to this
    // one instance.
    static const categoryImpl instance;
    return instance;
}

}  // namespace p2p::nat
