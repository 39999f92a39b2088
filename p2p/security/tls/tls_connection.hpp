#pragma once
// A TLS 1.3 session over any byteStream, driven by coroutines: OpenSSL reads and writes
// through a memory BIO (in-memory buffers owned here), and this class moves those buffers to
// and from the raw stream.
//
// Contract (that of byteStream): network thread only; at most one read and one write
// outstanding, and they may run at the same time. asyncWrite cuts data into records of up to
// 16 KiB and hands the raw stream up to writeBatch bytes of plaintext's worth of records per
// write. asyncCloseWrite sends close_notify and half-closes the raw stream; reads then go on
// until the peer's close_notify, which reads as asio::error::eof. A raw stream ending without
// close_notify reads as errc::truncated. close() aborts: pending operations complete with
// operation_aborted. A failure of the session (bad record, alert) is final for both directions.

#include "p2p/core/connection.hpp"
#include "p2p/security/tls/certificate.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace p2p::tls {

// The ALPN protocol both sides speak (libp2p TLS spec, "ALPN").
inline constexpr std::string_view alpnProtocol = "libp2p";

// Plaintext encrypted per write to the raw stream: 16 records. Large enough that a multi-GiB
// transfer costs few raw writes, small enough to bound the buffer every connection keeps.
inline constexpr size_t writeBatch = 256 * 1024;
// Bytes read from the raw stream at once.
inline constexpr size_t readBufferSize = 64 * 1024;

class tlsConnection : public secureConnection, public std::enable_shared_from_this<tlsConnection> {
public:
    enum class role { client, server };

    // Creates the session on `context` (which must use verifyPeerCallback) and runs the
    // handshake. A client checks that the server is `expected` when given; both sides check the
    // other's certificate with verifyCertificate. On failure the raw stream is closed.
    static awaitable<std::tuple<error_code, std::shared_ptr<tlsConnection>>> asyncHandshake(
        std::shared_ptr<byteStream> raw, std::shared_ptr<SSL_CTX> context, role side, peerId local,
        std::optional<peerId> expected, std::chrono::steady_clock::duration timeout);

    // The certificate verification OpenSSL calls in place of its PKIX checks
    // (SSL_CTX_set_cert_verify_callback).
    static int verifyPeerCallback(X509_STORE_CTX* store, void* arg);

    tlsConnection(const tlsConnection&) = delete;
    tlsConnection& operator=(const tlsConnection&) = delete;
    ~tlsConnection() override;

    executor getExecutor() override { return raw_->getExecutor(); }
    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override;
    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override;
    awaitable<error_code> asyncCloseWrite() override;
    void close() override;

    const peerId& localPeer() const override { return local_; }
    const peerId& remotePeer() const override { return remote_.id; }
    std::shared_ptr<const publicKey> remotePublicKey() const override { return remote_.key; }

    // The OpenSSL session, for inspection (cipher, version, ALPN).
    const SSL* nativeHandle() const { return ssl_; }

    // The buffers the BIO reads from and writes to.
    struct bioBuffers {
        std::vector<uint8_t> in;  // raw bytes not yet consumed: [inBegin, inEnd)
        size_t inBegin = 0;
        size_t inEnd = 0;
        bool inEof = false;        // the raw stream has ended
        std::vector<uint8_t> out;  // records produced, not yet written
    };

private:
    tlsConnection(std::shared_ptr<byteStream> raw, SSL* ssl, peerId local, std::optional<peerId> expected);

    awaitable<error_code> runHandshake(role side);
    // Refills `in` from the raw stream; an orderly end sets inEof and is no error.
    awaitable<error_code> fill();
    // Writes every pending record to the raw stream.
    awaitable<error_code> flush();
    // Turns an OpenSSL failure into an error code and records it as final.
    error_code fail(int sslResult, bool handshaking);

    std::shared_ptr<byteStream> raw_;
    SSL* ssl_;
    bioBuffers buffers_;
    std::vector<uint8_t> inFlight_;  // records being written; swapped with buffers_.out
    peerId local_;
    std::optional<peerId> expected_;
    verifiedPeer remote_;
    error_code verifyError_;  // why our certificate check refused the peer
    error_code failure_;      // once set, every operation fails with it
    bool verified_ = false;
    bool handshaking_ = true;
    bool timedOut_ = false;
    bool closed_ = false;
    bool readEof_ = false;
    bool writeClosed_ = false;
};

}  // namespace p2p::tls
