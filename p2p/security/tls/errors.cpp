#include "p2p/security/tls/errors.hpp"

#include <string>

namespace p2p::tls {

namespace {
class categoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::malformedCertificate:
                return "malformed TLS certificate";
            case errc::certificateCount:
                return "peer must present exactly one TLS certificate";
            case errc::notYetValid:
                return "TLS certificate is not yet valid";
            case errc::expired:
                return "TLS certificate has expired";
            case errc::invalidSelfSignature:
                return "TLS certificate self-signature is invalid";
            case errc::missingExtension:
                return "TLS certificate lacks the libp2p public key extension";
            case errc::malformedExtension:
                return "malformed libp2p public key extension";
            case errc::malformedHostKey:
                return "unusable host key in the libp2p public key extension";
            case errc::invalidSignature:
                return "host key signature over the TLS certificate key is invalid";
            case errc::unknownCriticalExtension:
                return "TLS certificate has an unknown critical extension";
            case errc::uniqueIdPresent:
                return "TLS certificate carries deprecated unique identifiers";
            case errc::peerIdMismatch:
                return "remote peer id does not match the dialled peer";
            case errc::noCommonProtocol:
                return "no common TLS application protocol";
            case errc::handshakeFailed:
                return "TLS handshake failed";
            case errc::handshakeTimeout:
                return "TLS handshake timed out";
            case errc::alertReceived:
                return "peer aborted the TLS session";
            case errc::truncated:
                return "connection ended inside the TLS session";
            case errc::protocolError:
                return "TLS record failed to decrypt or parse";
            case errc::libraryFailure:
                return "TLS library failure";
        }
        return "tls error";
    }
};
}  // namespace

const boost::system::error_category& category() {
    static const categoryImpl instance;
    return instance;
}

}  // namespace p2p::tls
