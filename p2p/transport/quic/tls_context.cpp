/*
 * Builds the GnuTLS credentials for a host key once, then sets up a session from them for each
 * connection. create() generates a certificate and loads it with its key, and newSession() applies
 * our settings and callbacks to a fresh session. GnuTLS keeps a pointer to the credentials instead
 * of copying them, so a tlsContext must outlive the sessions it made.
 */
#include "p2p/transport/quic/tls_context.hpp"

#include "p2p/crypto/private_key.hpp"
#include "p2p/transport/quic/errors.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace p2p::quic {

namespace {

// TLS 1.3 only (the libp2p TLS spec forbids lower versions), AEADs QUIC defines, and no
// middlebox compatibility mode, which QUIC forbids (RFC 9001 section 8.4).
constexpr const char* priorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// Borrows the bytes without copying, so they must outlive the datum. The cast is needed because
// gnutls_datum_t has no const form.
gnutls_datum_t datum(std::span<const uint8_t> bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

}  // namespace

result<std::shared_ptr<const tlsContext>> tlsContext::create(const privateKey& hostKey,
                                                             const tls::certificateOptions& options) {
    auto made = tls::certificate::generate(hostKey, options);
    if (!made) return made.error();
    // Owned from the start, so the destructor frees the credentials if a later step fails. Plain
    // `new` is used because make_shared cannot reach the private constructor.
    std::shared_ptr<tlsContext> context(new tlsContext(hostKey.peerId()));
    if (gnutls_certificate_allocate_credentials(&context->credentials_) != 0) {
        return make_error_code(errc::libraryFailure);
    }
    auto cert = datum(made->der());
    auto key = datum(made->privateKeyDer());
    if (gnutls_certificate_set_x509_key_mem2(context->credentials_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN) < 0) {
        return make_error_code(errc::libraryFailure);
    }
    return std::shared_ptr<const tlsContext>(std::move(context));
}

tlsContext::~tlsContext() {
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

result<gnutls_session_t> tlsContext::newSession(bool server, ngtcp2_crypto_conn_ref* connRef,
                                                gnutls_certificate_verify_function* verify) const {
    gnutls_session_t session = nullptr;
    // Without tickets there is no resumption, so each connection runs a full handshake with
    // certificates. QUIC does not use the EndOfEarlyData message, hence the last flag.
    unsigned flags =
        (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&session, flags) != 0) return make_error_code(errc::libraryFailure);
    // From here until the return the session belongs to this function, and a caller that gets an
    // error has nothing to free.
    auto fail = [&] {
        gnutls_deinit(session);
        return make_error_code(errc::libraryFailure);
    };
    if (gnutls_priority_set_direct(session, priorities, nullptr) != 0) return fail();
    int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                            : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (configured != 0) return fail();
    // ngtcp2's GnuTLS callbacks read this pointer back to find their connection, so it must stay
    // an ngtcp2_crypto_conn_ref.
    gnutls_session_set_ptr(session, connRef);
    if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_) != 0) return fail();
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned>(alpn.size())};
    // Mandatory means that a peer offering no matching protocol fails the handshake instead of
    // continuing without one.
    if (gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0) return fail();
    if (server) {
        // Servers MUST require client authentication (libp2p TLS spec, "Handshake Protocol").
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
        // We trust no CA, so there is no list of names to send.
        gnutls_certificate_send_x509_rdn_sequence(session, 1);
    }
    // GnuTLS does not judge the peer's certificate by itself; a nonzero result from this callback
    // is what ends the handshake.
    gnutls_session_set_verify_function(session, verify);
    return session;
}

}  // namespace p2p::quic
