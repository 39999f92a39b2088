/*
 * Gives the transport's errc values a Boost.System category: make_error_code pairs a value with
 * the single category object, which supplies the text.
 */
#include "p2p/transport/quic/errors.hpp"

#include <string>

namespace p2p::quic {

namespace {
class quicCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "p2p.quic"; }
    std::string message(int ev) const override {
        // There is no default case, so a compiler can warn when a new enumerator lacks a text.
        // Numbers outside the enum, such as 0 or 99, reach the fallback below.
        switch (static_cast<errc>(ev)) {
            case errc::unsupportedAddress:
                return "unsupported QUIC address";
            case errc::handshakeFailed:
                return "QUIC handshake failed";
            case errc::badCertificate:
                return "invalid peer certificate";
            case errc::peerIdMismatch:
                return "peer ID mismatch";
            case errc::handshakeTimeout:
                return "QUIC handshake timed out";
            case errc::idleTimeout:
                return "QUIC connection idle timeout";
            case errc::closedByPeer:
                return "connection closed by peer";
            case errc::peerError:
                return "connection closed by peer with an error";
            case errc::protocolViolation:
                return "QUIC protocol violation";
            case errc::streamReset:
                return "stream reset by peer";
            case errc::writeClosed:
                return "stream closed for writing";
            case errc::endpointClosed:
                return "QUIC endpoint closed";
            case errc::tooManyConnections:
                return "too many QUIC handshakes in progress";
            case errc::libraryFailure:
                return "QUIC library failure";
        }
        return "unknown QUIC error";
    }
};
}  // namespace

const boost::system::error_category& category() {
    // Error codes compare their categories by address, so there must be exactly one instance. It
    // is built on first use, which also makes it usable during static initialisation.
    static const quicCategory instance;
    return instance;
}

}  // namespace p2p::quic
