/*
 * Builds one SSL_CTX per transport and runs the handshakes of all its connections on it. create
 * makes the host's certificate, and makeContext loads that certificate and its key into a context
 * that accepts only TLS 1.3 and hands peer checks to tlsConnection. asyncSecureOutbound and
 * asyncSecureInbound then pass the raw stream to the same handshake routine, differing only in
 * role and in whether a particular peer is expected.
 */
#include "p2p/security/tls/tls_transport.hpp"

#include "p2p/crypto/private_key.hpp"
#include "p2p/security/tls/errors.hpp"
#include "p2p/security/tls/tls_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace p2p::tls {

namespace {

// The handshake messages of an honest peer are a few KiB; refuse a Certificate message larger
// than this before OpenSSL buffers it.
constexpr long maxCertificateList = 32 * 1024;

// Selects "libp2p" among the client's offers, or aborts the handshake with
// no_application_protocol (the libp2p TLS spec, "ALPN").
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    // The offers arrive as length-prefixed names laid end to end, so each step moves past one
    // length byte and the name after it.
    for (unsigned pos = 0; pos < inLength;) {
        unsigned length = in[pos];
        // An empty or overlong name ends the search as a refusal. With inLength 7 and a first byte
        // of 6, the room left is 7 - 0 - 1 = 6, so the name just fits; pos < inLength keeps the
        // subtraction from wrapping.
        if (length == 0 || length > inLength - pos - 1) break;
        std::string_view name(reinterpret_cast<const char*>(in + pos + 1), length);
        if (name == alpnProtocol) {
            *out = in + pos + 1;
            *outLength = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        pos += 1 + length;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

boost::system::result<std::shared_ptr<SSL_CTX>> makeContext(const certificate& cert) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    if (!context) return errc::libraryFailure;
    SSL_CTX* ctx = context.get();

    // d2i functions advance the pointer they are given, so they get this local one.
    const unsigned char* p = cert.privateKeyDer().data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> pkcs8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(cert.privateKeyDer().size())),
        PKCS8_PRIV_KEY_INFO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(pkcs8 ? EVP_PKCS82PKEY(pkcs8.get()) : nullptr,
                                                            EVP_PKEY_free);
    // A failed parse leaves pkcs8 null, which leaves key null too, so this one test covers both
    // steps.
    if (!key) return errc::libraryFailure;

    // TLS 1.3 and nothing older; no tickets, so no resumption and no post-handshake traffic.
    bool ok =
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
        SSL_CTX_set_ciphersuites(
            ctx, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384") == 1 &&
        SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert.der().size()), cert.der().data()) == 1 &&
        SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1 &&
        SSL_CTX_set_num_tickets(ctx, 0) == 1;
    // The context now holds its own reference to the key, so key and pkcs8 can be freed on return.
    if (!ok) return errc::libraryFailure;
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_max_cert_list(ctx, maxCertificateList);
    // Both sides authenticate; the peer's certificate is self-signed, so our own check
    // replaces OpenSSL's chain building.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, tlsConnection::verifyPeerCallback, nullptr);
    // OpenSSL consults this callback only on the server side, so it does no harm on a context that
    // clients share.
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
    return context;
}

}  // namespace

boost::system::result<std::shared_ptr<tlsTransport>> tlsTransport::create(const privateKey& hostKey,
                                                                          transportOptions options) {
    auto cert = certificate::generate(hostKey, options.certificate);
    if (!cert) return cert.error();
    auto context = makeContext(*cert);
    if (!context) return context.error();
    // The certificate is moved only here, after makeContext has read its DER bytes.
    return std::shared_ptr<tlsTransport>(
        new tlsTransport(hostKey.peerId(), std::move(*cert), std::move(*context), options.handshakeTimeout));
}

awaitable<std::tuple<error_code, std::shared_ptr<secureConnection>>> tlsTransport::asyncSecureOutbound(
    std::shared_ptr<byteStream> raw, std::optional<peerId> expected) {
    auto [ec, conn] =
        co_await tlsConnection::asyncHandshake(std::move(raw), context_, tlsConnection::role::client, local_,
                                               std::move(expected), handshakeTimeout_);
    // The handshake yields a tlsConnection pointer, so the tuple is rebuilt with the interface's
    // pointer type; the error passes through unchanged.
    co_return std::make_tuple(ec, std::shared_ptr<secureConnection>(std::move(conn)));
}

awaitable<std::tuple<error_code, std::shared_ptr<secureConnection>>> tlsTransport::asyncSecureInbound(
    std::shared_ptr<byteStream> raw) {
    // A listener cannot know in advance who is dialing, so no peer is expected; the caller learns
    // the identity from the connection's remotePeer.
    auto [ec, conn] = co_await tlsConnection::asyncHandshake(
        std::move(raw), context_, tlsConnection::role::server, local_, std::nullopt, handshakeTimeout_);
    co_return std::make_tuple(ec, std::shared_ptr<secureConnection>(std::move(conn)));
}

}  // namespace p2p::tls
