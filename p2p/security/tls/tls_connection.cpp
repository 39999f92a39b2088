#include "p2p/security/tls/tls_connection.hpp"

#include "p2p/security/tls/errors.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace p2p::tls {

namespace {

using buffers = tlsConnection::bioBuffers;

// The BIO OpenSSL reads records from and writes records to: plain vectors we own, so a record
// costs one copy in each direction and no allocation once the vectors have grown.
int bioWrite(BIO* bio, const char* data, size_t length, size_t* written) {
    auto* b = static_cast<buffers*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // Same element type, so the insert is a single memmove.
    auto* bytes = reinterpret_cast<const uint8_t*>(data);
    b->out.insert(b->out.end(), bytes, bytes + length);
    *written = length;
    return 1;
}

int bioRead(BIO* bio, char* data, size_t length, size_t* read) {
    auto* b = static_cast<buffers*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    size_t available = b->inEnd - b->inBegin;
    if (available == 0) {
        // At the end, OpenSSL asks BIO_eof and reports a missing close_notify.
        if (!b->inEof) BIO_set_retry_read(bio);
        *read = 0;
        return 0;
    }
    size_t n = std::min(available, length);
    std::memcpy(data, b->in.data() + b->inBegin, n);
    b->inBegin += n;
    *read = n;
    return 1;
}

long bioControl(BIO* bio, int command, long, void*) {
    auto* b = static_cast<buffers*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return b->inEof && b->inBegin == b->inEnd ? 1 : 0;
        case BIO_CTRL_PENDING:
            return static_cast<long>(b->inEnd - b->inBegin);
        case BIO_CTRL_WPENDING:
            return static_cast<long>(b->out.size());
        default:
            return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO*) {
    return 1;
}

BIO_METHOD* bioMethod() {
    // Created once and kept for the life of the process.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "p2p-tls-buffers");
        if (m) {
            BIO_meth_set_write_ex(m, bioWrite);
            BIO_meth_set_read_ex(m, bioRead);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

// The ALPN list a client offers, in wire form: one length-prefixed name.
constexpr auto clientAlpn = [] {
    std::array<unsigned char, alpnProtocol.size() + 1> wire{};
    wire[0] = static_cast<unsigned char>(alpnProtocol.size());
    for (size_t i = 0; i < alpnProtocol.size(); ++i)
        wire[i + 1] = static_cast<unsigned char>(alpnProtocol[i]);
    return wire;
}();

int x509ErrorFor(const error_code& ec) {
    if (ec == errc::expired) return X509_V_ERR_CERT_HAS_EXPIRED;
    if (ec == errc::notYetValid) return X509_V_ERR_CERT_NOT_YET_VALID;
    if (ec == errc::invalidSelfSignature) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    return X509_V_ERR_CERT_REJECTED;
}

}  // namespace

tlsConnection::tlsConnection(std::shared_ptr<byteStream> raw, SSL* ssl, peerId local,
                             std::optional<peerId> expected)
    : raw_(std::move(raw)), ssl_(ssl), local_(std::move(local)), expected_(std::move(expected)) {}

tlsConnection::~tlsConnection() {
    SSL_free(ssl_);
}

awaitable<std::tuple<error_code, std::shared_ptr<tlsConnection>>> tlsConnection::asyncHandshake(
    std::shared_ptr<byteStream> raw, std::shared_ptr<SSL_CTX> context, role side, peerId local,
    std::optional<peerId> expected, std::chrono::steady_clock::duration timeout) {
    SSL* ssl = SSL_new(context.get());
    BIO* bio = bioMethod() ? BIO_new(bioMethod()) : nullptr;
    if (!ssl || !bio) {
        SSL_free(ssl);
        BIO_free(bio);
        raw->close();
        co_return std::make_tuple(error_code(errc::libraryFailure), std::shared_ptr<tlsConnection>());
    }
    std::shared_ptr<tlsConnection> conn(new tlsConnection(raw, ssl, std::move(local), std::move(expected)));
    BIO_set_data(bio, &conn->buffers_);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, conn.get());
    if (side == role::client) {
        SSL_set_connect_state(ssl);
        // Returns 0 on success, unlike the rest of OpenSSL.
        if (SSL_set_alpn_protos(ssl, clientAlpn.data(), clientAlpn.size()) != 0) {
            raw->close();
            co_return std::make_tuple(error_code(errc::libraryFailure), std::shared_ptr<tlsConnection>());
        }
    } else {
        SSL_set_accept_state(ssl);
    }

    // A peer that stalls the handshake must not hold the connection forever: on expiry the
    // raw stream is closed, which ends whatever read or write is pending.
    asio::steady_timer timer(raw->getExecutor(), timeout);
    timer.async_wait([weak = std::weak_ptr<tlsConnection>(conn)](error_code ec) {
        auto c = weak.lock();
        if (!ec && c && c->handshaking_) {
            c->timedOut_ = true;
            c->raw_->close();
        }
    });
    error_code ec = co_await conn->runHandshake(side);
    conn->handshaking_ = false;
    timer.cancel();
    if (conn->timedOut_) ec = errc::handshakeTimeout;
    if (ec) {
        raw->close();
        co_return std::make_tuple(ec, std::shared_ptr<tlsConnection>());
    }
    co_return std::make_tuple(error_code{}, std::move(conn));
}

awaitable<error_code> tlsConnection::runHandshake(role side) {
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        error_code failure;
        if (r != 1) {
            int sslError = SSL_get_error(ssl_, r);
            if (sslError != SSL_ERROR_WANT_READ) failure = fail(sslError, true);
        }
        // Send what OpenSSL produced, our next flight or the alert that tells the peer why we
        // gave up (best effort in that case).
        error_code ec = co_await flush();
        if (failure) co_return failure;
        if (ec) co_return ec;
        if (r == 1) break;
        ec = co_await fill();
        if (ec) co_return ec;
    }

    // Without a certificate that passed our check there is no peer to name; OpenSSL cannot
    // finish without one, but the session must never rest on that alone.
    if (!verified_) co_return errc::handshakeFailed;
    if (side == role::client) {
        // The server selects "libp2p" or aborts; a server that selects nothing still speaks
        // the one protocol we offered.
        const unsigned char* selected = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(ssl_, &selected, &length);
        if (length != 0 && std::string_view(reinterpret_cast<const char*>(selected), length) != alpnProtocol)
            co_return errc::noCommonProtocol;
    }
    co_return error_code{};
}

int tlsConnection::verifyPeerCallback(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<tlsConnection*>(SSL_get_app_data(ssl)) : nullptr;
    if (!self) return 0;
    auto reject = [&](error_code ec) {
        self->verifyError_ = ec;
        X509_STORE_CTX_set_error(store, x509ErrorFor(ec));
        return 0;
    };

    // OpenSSL hands over the peer's whole chain, its certificate first.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    if (!chain || sk_X509_num(chain) != 1) return reject(errc::certificateCount);
    X509* cert = sk_X509_value(chain, 0);
    int length = i2d_X509(cert, nullptr);
    if (length <= 0 || static_cast<size_t>(length) > maxCertificateSize)
        return reject(errc::malformedCertificate);
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* p = der.data();
    if (i2d_X509(cert, &p) != length) return reject(errc::malformedCertificate);

    auto peer = verifyCertificate(der);
    if (!peer) return reject(peer.error());
    if (self->expected_ && peer->id != *self->expected_) return reject(errc::peerIdMismatch);
    self->remote_ = std::move(*peer);
    self->verified_ = true;
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

error_code tlsConnection::fail(int sslError, bool handshaking) {
    error_code ec;
    unsigned long err = ERR_peek_error();
    int reason = ERR_GET_LIB(err) == ERR_LIB_SSL ? ERR_GET_REASON(err) : 0;
    if (verifyError_) {
        ec = verifyError_;
    } else if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN ||
               reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // Our BIO fails only at the end of the raw stream.
        ec = errc::truncated;
    } else if (sslError != SSL_ERROR_SSL) {
        ec = errc::libraryFailure;
    } else if (reason == SSL_R_NO_APPLICATION_PROTOCOL ||
               reason == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) {
        ec = errc::noCommonProtocol;
    } else if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        ec = errc::certificateCount;
    } else if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
        // OpenSSL reports a received alert as SSL_AD_REASON_OFFSET + its description.
        ec = errc::alertReceived;
    } else {
        ec = handshaking ? errc::handshakeFailed : errc::protocolError;
    }
    ERR_clear_error();
    failure_ = ec;
    return ec;
}

awaitable<error_code> tlsConnection::fill() {
    auto& b = buffers_;
    if (b.inBegin < b.inEnd) co_return error_code{};
    if (b.in.size() < readBufferSize) b.in.resize(readBufferSize);
    b.inBegin = b.inEnd = 0;
    auto [ec, n] = co_await raw_->asyncReadSome(asio::buffer(b.in));
    b.inEnd = n;
    if (ec == asio::error::eof) {
        b.inEof = true;
        co_return error_code{};
    }
    co_return ec;
}

awaitable<error_code> tlsConnection::flush() {
    // Records produced while a write is in flight (by a read answering a KeyUpdate) go to the
    // other vector and leave with the next round.
    while (!buffers_.out.empty()) {
        std::swap(buffers_.out, inFlight_);
        error_code ec = co_await raw_->asyncWrite(asio::buffer(inFlight_));
        inFlight_.clear();
        if (ec) co_return ec;
    }
    co_return error_code{};
}

awaitable<ioResult> tlsConnection::asyncReadSome(asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    if (closed_) co_return ioResult{asio::error::operation_aborted, 0};
    if (failure_) co_return ioResult{failure_, 0};
    if (readEof_) co_return ioResult{asio::error::eof, 0};
    if (buffer.size() == 0) co_return ioResult{error_code{}, 0};

    auto* data = static_cast<uint8_t*>(buffer.data());
    size_t total = 0;
    // One SSL_read yields one record at most: keep reading what is already buffered, and wait
    // for the raw stream only when nothing has been read yet.
    while (total < buffer.size()) {
        ERR_clear_error();
        size_t n = 0;
        int r = SSL_read_ex(ssl_, data + total, buffer.size() - total, &n);
        if (r == 1) {
            total += n;
            continue;
        }
        int sslError = SSL_get_error(ssl_, r);
        if (sslError == SSL_ERROR_WANT_READ) {
            if (total > 0) break;
            error_code ec = co_await fill();
            if (closed_) co_return ioResult{asio::error::operation_aborted, 0};
            if (ec) co_return ioResult{ec, 0};
            continue;
        }
        if (sslError == SSL_ERROR_ZERO_RETURN) {
            // The peer's close_notify: its orderly end.
            ERR_clear_error();
            readEof_ = true;
            if (total > 0) break;
            co_return ioResult{asio::error::eof, 0};
        }
        error_code ec = fail(sslError, false);
        if (total > 0) break;  // the failure is kept for the next call
        co_return ioResult{ec, 0};
    }
    co_return ioResult{error_code{}, total};
}

awaitable<error_code> tlsConnection::asyncWrite(asio::const_buffer buffer) {
    auto self = shared_from_this();
    if (closed_) co_return asio::error::operation_aborted;
    if (failure_) co_return failure_;
    if (writeClosed_) co_return asio::error::broken_pipe;

    auto* data = static_cast<const uint8_t*>(buffer.data());
    size_t left = buffer.size();
    while (left > 0) {
        size_t chunk = std::min(left, writeBatch);
        // Room for the chunk's records with their headers and tags, so the BIO never
        // reallocates midway; the capacity stays for later writes.
        size_t need = chunk + (chunk / 16384 + 1) * 64;
        if (buffers_.out.capacity() < need) buffers_.out.reserve(need);
        ERR_clear_error();
        size_t written = 0;
        int r = SSL_write_ex(ssl_, data, chunk, &written);
        if (r != 1) co_return fail(SSL_get_error(ssl_, r), false);
        data += written;
        left -= written;
        error_code ec = co_await flush();
        if (closed_) co_return asio::error::operation_aborted;
        if (ec) co_return ec;
    }
    co_return error_code{};
}

awaitable<error_code> tlsConnection::asyncCloseWrite() {
    auto self = shared_from_this();
    if (closed_) co_return asio::error::operation_aborted;
    if (writeClosed_) co_return error_code{};
    writeClosed_ = true;
    if (!failure_) {
        ERR_clear_error();
        int r = SSL_shutdown(ssl_);
        if (r < 0) co_return fail(SSL_get_error(ssl_, r), false);
        error_code ec = co_await flush();
        if (closed_) co_return asio::error::operation_aborted;
        if (ec) co_return ec;
    }
    co_return co_await raw_->asyncCloseWrite();
}

void tlsConnection::close() {
    if (closed_) return;
    closed_ = true;
    raw_->close();
}

}  // namespace p2p::tls
