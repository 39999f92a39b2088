#pragma once
// The TLS side of a libp2p QUIC connection (https://github.com/libp2p/specs/blob/master/tls/tls.md),
// on GnuTLS: TLS 1.3 only, ALPN "libp2p", no SNI, no session tickets, and both sides present
// the libp2p certificate made for their host key (p2p/security/tls/certificate.hpp). GnuTLS
// does no chain validation at all: the peer is checked by tls::verifyCertificateChain alone,
// which returns the peer its certificate authenticates.
//
// A tlsContext holds the credentials (our certificate and its key) that every connection of
// one transport shares. Immutable after creation; network thread only.

#include "p2p/core/asio.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/security/tls/certificate.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string_view>

namespace p2p::quic {

inline constexpr std::string_view alpn = "libp2p";

class tlsContext {
public:
    // Credentials for `hostKey`: a fresh certificate key and certificate. `options` shape the
    // certificate; tests use them to present certificates a peer must refuse.
    static result<std::shared_ptr<const tlsContext>> create(const privateKey& hostKey,
                                                            const tls::certificateOptions& options = {});
    ~tlsContext();
    tlsContext(const tlsContext&) = delete;
    tlsContext& operator=(const tlsContext&) = delete;

    const peerId& localPeer() const { return localPeer_; }

    // A GnuTLS session for one QUIC connection, wired to ngtcp2 through `connRef` (which
    // must outlive the session) and checking the peer's certificate with `verify`, which
    // GnuTLS calls during the handshake. The caller owns the session (gnutls_deinit).
    result<gnutls_session_t> newSession(bool server, ngtcp2_crypto_conn_ref* connRef,
                                        gnutls_certificate_verify_function* verify) const;

private:
    explicit tlsContext(peerId localPeer) : localPeer_(std::move(localPeer)) {}

    peerId localPeer_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

}  // namespace p2p::quic
