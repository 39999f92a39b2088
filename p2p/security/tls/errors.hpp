#pragma once
// Errors of the TLS security transport: certificates that do not authenticate a libp2p peer,
// handshake failures, and failures of the encrypted channel afterwards.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::tls {

enum class errc {
    malformedCertificate = 1,  // not one DER X.509 certificate, or a field we cannot read
    certificateCount,          // the peer sent no certificate, or a chain of more than one
    notYetValid,               // the certificate's NotBefore lies in the future
    expired,                   // the certificate's NotAfter lies in the past
    invalidSelfSignature,      // the certificate is not signed by its own key
    missingExtension,          // no libp2p Public Key Extension
    malformedExtension,        // the extension is not a DER SignedKey, or appears twice
    malformedHostKey,          // the SignedKey's public key is not a usable libp2p key
    invalidSignature,          // the host key did not sign the certificate's key
    unknownCriticalExtension,  // a critical extension we do not understand
    uniqueIdPresent,           // the deprecated issuer/subject unique IDs are set
    peerIdMismatch,            // the remote authenticated as another peer than the one dialled
    noCommonProtocol,          // ALPN found no protocol both sides speak
    handshakeFailed,           // the TLS handshake failed (protocol violation, unsupported parameters)
    handshakeTimeout,          // the handshake did not finish in time
    alertReceived,             // the peer aborted the session with a TLS alert
    truncated,                 // the stream ended inside the handshake or without close_notify
    protocolError,             // a record failed to decrypt or parse after the handshake
    libraryFailure,            // OpenSSL refused an operation on valid input
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

}  // namespace p2p::tls

template <>
struct boost::system::is_error_code_enum<p2p::tls::errc> : std::true_type {};
