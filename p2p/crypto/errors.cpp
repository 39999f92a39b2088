/*
 * Supplies the texts of the key and peer ID errors, and the category that ties a bare number to
 * them. An error code carries only its number and a reference to the category; the text is looked
 * up when message() is called.
 */
#include "p2p/crypto/errors.hpp"

#include <string>

namespace p2p {

namespace {
class category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "p2p.crypto"; }
    std::string message(int ev) const override {
        switch (static_cast<cryptoErrc>(ev)) {
            case cryptoErrc::invalidPeerId:
                return "invalid peer ID";
            case cryptoErrc::malformedKey:
                return "malformed key";
            case cryptoErrc::unsupportedKeyType:
                return "unsupported key type";
            case cryptoErrc::unsupportedKeySize:
                return "unsupported key size";
            case cryptoErrc::keyMismatch:
                return "public key does not match private key";
            case cryptoErrc::randomFailure:
                return "secure random source failed";
            case cryptoErrc::libraryFailure:
                return "cryptographic library failure";
        }
        return "unknown crypto error";
    }
};
}  // namespace

// Built on the first call and then shared, because two codes are equal only if their categories
// are the same object.
const boost::system::error_category& cryptoCategory() {
    static const category instance;
    return instance;
}

}  // namespace p2p
