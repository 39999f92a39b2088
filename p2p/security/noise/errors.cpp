/*
 * Gives the Noise error codes their category and readable texts. make_error_code pairs an
 * enumerator's number with the object from category(), and that object's message() turns the
 * number back into text.
 */
#include "p2p/security/noise/errors.hpp"

#include <string>

namespace p2p::noise {

namespace {
class categoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "noise"; }
    std::string message(int ev) const override {
        // The switch has no default, which lets compilers warn when a new enumerator lacks a text.
        // A number outside the enum, such as 0 or 99, falls through to the generic text below.
        switch (static_cast<errc>(ev)) {
            case errc::malformedMessage:
                return "malformed noise handshake message";
            case errc::decryptFailed:
                return "noise message failed authentication";
            case errc::invalidKey:
                return "invalid noise public key";
            case errc::nonceExhausted:
                return "noise nonce exhausted";
            case errc::messageTooLarge:
                return "noise message too large";
            case errc::unexpectedMessage:
                return "unexpected noise handshake step";
            case errc::malformedPayload:
                return "malformed noise handshake payload";
            case errc::invalidSignature:
                return "invalid noise static key signature";
            case errc::peerIdMismatch:
                return "remote peer id does not match the dialled peer";
            case errc::frameTooShort:
                return "noise frame too short";
            case errc::truncatedFrame:
                return "connection ended inside a noise frame";
            case errc::handshakeTimeout:
                return "noise handshake timed out";
            case errc::libraryFailure:
                return "cryptographic library failure";
        }
        return "noise error";
    }
};
}  // namespace

const boost::system::error_category& category() {
    // Boost compares categories without an id by address, so the whole program has to share this
    // one instance. It is built on first use, which also makes it usable during static
    // initialisation.
    static const categoryImpl instance;
    return instance;
}

}  // namespace p2p::noise
