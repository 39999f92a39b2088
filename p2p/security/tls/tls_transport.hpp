#pragma once
// The libp2p TLS 1.3 security transport, "/tls/1.0.0"
// (https://github.com/libp2p/specs/blob/master/tls/tls.md), over any byteStream.
//
// Each transport holds one certificate for its host (a fresh certificate key, the host key in
// the libp2p extension) and uses it for every connection. Both sides present their
// certificate (servers require the client's), TLS 1.3 only, ALPN "libp2p", no SNI, no
// session resumption. The peer's certificate is checked with verifyCertificate; an outbound
// handshake with an expected peer fails with errc::peerIdMismatch for anyone else.
//
// Handshakes may run concurrently; each runs on the raw stream's executor. On any failure the
// raw stream is closed and the error names the check that failed (errors.hpp); a handshake
// that outlasts handshakeTimeout fails with errc::handshakeTimeout.

#include "p2p/core/transport.hpp"
#include "p2p/security/tls/certificate.hpp"

#include <chrono>
#include <memory>

typedef struct ssl_ctx_st SSL_CTX;

namespace p2p::tls {

inline constexpr std::string_view protocolId = "/tls/1.0.0";
inline constexpr std::chrono::seconds defaultHandshakeTimeout{15};

struct transportOptions {
    std::chrono::steady_clock::duration handshakeTimeout = defaultHandshakeTimeout;
    // How our certificate is made; tests use its knobs to play a misbehaving peer.
    certificateOptions certificate;
};

class tlsTransport : public securityTransport {
public:
    static boost::system::result<std::shared_ptr<tlsTransport>> create(const privateKey& hostKey,
                                                                       transportOptions options = {});

    std::string_view protocolId() const override { return tls::protocolId; }
    awaitable<std::tuple<error_code, std::shared_ptr<secureConnection>>> asyncSecureOutbound(
        std::shared_ptr<byteStream> raw, std::optional<peerId> expected) override;
    awaitable<std::tuple<error_code, std::shared_ptr<secureConnection>>> asyncSecureInbound(
        std::shared_ptr<byteStream> raw) override;

    const peerId& localPeer() const { return local_; }
    const tls::certificate& localCertificate() const { return certificate_; }

private:
    tlsTransport(peerId local, tls::certificate cert, std::shared_ptr<SSL_CTX> context,
                 std::chrono::steady_clock::duration timeout)
        : local_(std::move(local)),
          certificate_(std::move(cert)),
          context_(std::move(context)),
          handshakeTimeout_(timeout) {}

    peerId local_;
    tls::certificate certificate_;
    std::shared_ptr<SSL_CTX> context_;
    std::chrono::steady_clock::duration handshakeTimeout_;
};

}  // namespace p2p::tls
