/*
 * Drives libp2p TLS handshakes over in-memory pipes and checks the resulting error codes, peer
 * identities and bytes. Tasks are lambdas that return coroutines; run spawns them on one
 * io_context and returns when the last one finishes, so a test can do a handshake in one run and
 * exchange data in the next on the same connections. Results travel through outcome objects and
 * locals captured by reference, which must therefore outlive the run that fills them. A second
 * group of tests puts a plain OpenSSL endpoint, raw bytes or a tampering relay on the far side of
 * the transport.
 */
#include "p2p/security/tls/tls_transport.hpp"

#include "p2p/crypto/private_key.hpp"
#include "p2p/security/tls/errors.hpp"
#include "p2p/security/tls/tls_connection.hpp"
#include "tests/support/async_pipe.hpp"
#include "tests/support/stream_io.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <random>
#include <vector>

namespace p2p::tls {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using task = std::function<awaitable<void>()>;

// Equal seeds give equal bytes, because mt19937 has a fixed output sequence. Each draw is cut to
// its low 8 bits.
bytes pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Uses EXPECT because ASSERT contains a plain return and compiles only in functions returning
// void.
privateKey newKey() {
    auto key = privateKey::generateEd25519();
    EXPECT_TRUE(key);
    return *key;
}

// A failed creation is recorded as a test failure and yields null. The error text is evaluated
// only when the check fails, so error() is not called on a good result.
std::shared_ptr<tlsTransport> newTransport(const privateKey& key, transportOptions options = {}) {
    auto t = tlsTransport::create(key, std::move(options));
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
}

// Runs tasks on one io_context until all of them finish. A guard closes the given streams after
// 60 s, so a bug fails the test instead of hanging it.
void run(asio::io_context& io, std::vector<task> tasks, std::vector<std::shared_ptr<byteStream>> guarded) {
    // Counts the tasks still running. The list must not be empty: the count would never drop to 0
    // from a finishing task, and the run would last until the guard fires.
    size_t remaining = tasks.size();
    asio::steady_timer guard(io, 60s);
    bool timedOut = false;
    guard.async_wait([&](error_code ec) {
        // A cancelled wait also ends up here. Its handler can still be queued when io stops and
        // then runs in the next run, after the captured locals are gone, so it has to return
        // before touching them.
        if (ec) return;
        timedOut = true;
        // Closing the streams makes the waiting operations fail, which lets the tasks finish.
        // Streams that a task may block on therefore belong in the guarded list.
        for (auto& s : guarded) s->close();
    });
    for (auto& t : tasks) {
        // The task is copied into the spawned lambda, so the captures its coroutine uses stay
        // alive while it is suspended. The counter and the timer are captured by reference and
        // live in this frame until io.run() returns.
        asio::co_spawn(
            io,
            [&, t]() -> awaitable<void> {
                co_await t();
                // Helpers the tasks started (relays) may still wait; they resume in the next run.
                if (--remaining == 0) {
                    guard.cancel();
                    // Without the stop, io.run() would go on as long as a relay is waiting on its
                    // stream.
                    io.stop();
                }
            },
            asio::detached);
    }
    io.run();
    // Clears the stopped state; otherwise the next run on this io_context would return at once
    // without doing any work.
    io.restart();
    EXPECT_FALSE(timedOut);
}

// What one side's handshake produced. Tests look at ec before they dereference conn.
struct outcome {
    error_code ec;
    std::shared_ptr<secureConnection> conn;
};

// Only builds the task; the handshake starts when run calls it. Transport, stream and expected
// peer are captured by value, but out is a reference and must outlive the run.
task secureOutbound(std::shared_ptr<tlsTransport> t, std::shared_ptr<byteStream> raw,
                    std::optional<peerId> expected, outcome& out) {
    return [=, &out]() -> awaitable<void> {
        auto [ec, conn] = co_await t->asyncSecureOutbound(raw, expected);
        out = {ec, conn};
    };
}

task secureInbound(std::shared_ptr<tlsTransport> t, std::shared_ptr<byteStream> raw, outcome& out) {
    return [=, &out]() -> awaitable<void> {
        auto [ec, conn] = co_await t->asyncSecureInbound(raw);
        out = {ec, conn};
    };
}

// Two hosts, their transports and a pipe between them.
struct hosts {
    // Declared first and so destroyed last, after the streams and connections that were built on
    // it.
    asio::io_context io;
    // Initialised before the constructor body, which creates the transports from these keys.
    privateKey clientKey = newKey(), serverKey = newKey();
    std::shared_ptr<tlsTransport> client, server;
    std::shared_ptr<byteStream> clientRaw, serverRaw;
    outcome out, in;

    explicit hosts(size_t chunk = SIZE_MAX, transportOptions clientOptions = {},
                   transportOptions serverOptions = {}) {
        client = newTransport(clientKey, std::move(clientOptions));
        server = newTransport(serverKey, std::move(serverOptions));
        std::tie(clientRaw, serverRaw) = testing::makePipe(io, chunk);
    }

    // Both sides go into a single run because each waits for messages from the other; run one
    // after the other, the first would block until the guard closes the pipe.
    void handshake(std::optional<peerId> expected) {
        run(io, {secureOutbound(client, clientRaw, expected, out), secureInbound(server, serverRaw, in)},
            {clientRaw, serverRaw});
    }
    // The usual case: the client expects exactly the identity that the server's host key gives.
    void handshake() { handshake(serverKey.peerId()); }
};

TEST(TlsTransport, HandshakeAuthenticatesBothSides) {
    // The same checks must hold for every pipe chunk setting, from 1 up to SIZE_MAX, so the result
    // may not depend on how the pipe splits the handshake.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1000}, SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        hosts h(chunk);
        EXPECT_EQ(h.client->protocolId(), "/tls/1.0.0");
        h.handshake();
        // ASSERT leaves the test here on failure, since the lines below dereference both
        // connections.
        ASSERT_FALSE(h.out.ec) << h.out.ec.message();
        ASSERT_FALSE(h.in.ec) << h.in.ec.message();
        EXPECT_EQ(h.out.conn->localPeer(), h.clientKey.peerId());
        EXPECT_EQ(h.out.conn->remotePeer(), h.serverKey.peerId());
        EXPECT_EQ(*h.out.conn->remotePublicKey(), h.serverKey.publicKey());
        EXPECT_EQ(h.in.conn->localPeer(), h.serverKey.peerId());
        EXPECT_EQ(h.in.conn->remotePeer(), h.clientKey.peerId());
        EXPECT_EQ(*h.in.conn->remotePublicKey(), h.clientKey.publicKey());
        for (auto* conn : {h.out.conn.get(), h.in.conn.get()}) {
            // The handle is only borrowed from the connection; it must not be freed here.
            const SSL* ssl = dynamic_cast<tlsConnection*>(conn)->nativeHandle();
            EXPECT_EQ(SSL_version(ssl), TLS1_3_VERSION);
            const unsigned char* alpn = nullptr;
            unsigned alpnLength = 0;
            // The returned pointer refers to memory inside the SSL object and has no terminating
            // NUL, so the comparison needs the length as well.
            SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(alpn), alpnLength), "libp2p");
        }

        // The sizes match the messages, 5 for "hello" and 4 for "ohai", because asyncReadExact
        // waits for the full buffer. The client writes first and the server reads first, so
        // neither waits for the other in a circle.
        bytes gotIn(5), gotOut(4);
        run(h.io,
            {[&]() -> awaitable<void> {
                 // The explicit length 5 leaves out the literal's terminating NUL.
                 EXPECT_FALSE(co_await h.out.conn->asyncWrite(asio::buffer("hello", 5)));
                 auto ec = co_await asyncReadExact(*h.out.conn, asio::buffer(gotOut));
                 EXPECT_FALSE(ec) << ec.message();
             },
             [&]() -> awaitable<void> {
                 auto ec = co_await asyncReadExact(*h.in.conn, asio::buffer(gotIn));
                 EXPECT_FALSE(ec) << ec.message();
                 EXPECT_FALSE(co_await h.in.conn->asyncWrite(asio::buffer("ohai", 4)));
             }},
            {h.clientRaw, h.serverRaw});
        EXPECT_EQ(gotIn, (bytes{'h', 'e', 'l', 'l', 'o'}));
        EXPECT_EQ(gotOut, (bytes{'o', 'h', 'a', 'i'}));
    }
}

TEST(TlsTransport, OutboundWithoutExpectedPeerLearnsWhoAnswered) {
    hosts h;
    // With no expected peer there is nothing to compare against, so the identity reported below
    // has to come from the handshake itself.
    h.handshake(std::nullopt);
    ASSERT_FALSE(h.out.ec) << h.out.ec.message();
    EXPECT_EQ(h.out.conn->remotePeer(), h.serverKey.peerId());
}

// Checks that closing one direction leaves the other usable: the server echoes the request only
// after it has read to the end, and the client reads that echo after closing its own writing side.
TEST(TlsTransport, ReplyAfterHalfClose) {
    hosts h(4096);
    h.handshake();
    ASSERT_FALSE(h.out.ec);
    ASSERT_FALSE(h.in.ec);
    // 300000 bytes exceed the TLS limit of 16384 plaintext bytes per record, so the request needs
    // at least 19 records.
    auto request = pattern(300000, 3);
    bytes gotRequest, reply;
    error_code endServer, endClient;
    run(h.io,
        {[&]() -> awaitable<void> {
             EXPECT_FALSE(co_await testing::writeInPiecesThenClose(h.out.conn, request, 50000));
             // Writing after our own close is refused; reading goes on.
             EXPECT_EQ(co_await h.out.conn->asyncWrite(asio::buffer("x", 1)), asio::error::broken_pipe);
             std::tie(endClient, reply) = co_await testing::readToEnd(h.out.conn, 1000);
         },
         [&]() -> awaitable<void> {
             // This read returns only once the client's close arrives, so the reply below is sent
             // entirely after the half-close.
             std::tie(endServer, gotRequest) = co_await testing::readToEnd(h.in.conn, 8192);
             EXPECT_FALSE(co_await testing::writeInPiecesThenClose(h.in.conn, gotRequest, 20000));
         }},
        {h.clientRaw, h.serverRaw});
    // Both directions must end with eof, the code for an orderly close. A stream that ends without
    // close_notify gives errc::truncated instead, as EndWithoutCloseNotifyIsTruncation checks.
    EXPECT_EQ(endServer, asio::error::eof);
    EXPECT_EQ(endClient, asio::error::eof);
    EXPECT_TRUE(gotRequest == request);
    EXPECT_TRUE(reply == request);
}

TEST(TlsTransport, WrongExpectedPeerFailsTheHandshake) {
    hosts h;
    // A valid peer id from a fresh key. The server's certificate is in order, so the comparison
    // with the expected id is what must fail.
    h.handshake(newKey().peerId());
    EXPECT_EQ(h.out.ec, make_error_code(errc::peerIdMismatch)) << h.out.ec.message();
    EXPECT_EQ(h.out.conn, nullptr);
    // The server fails too: our alert if it arrives before the stream closes, else the reset.
    EXPECT_TRUE(h.in.ec);
}

// One way to spoil a certificate: tweak changes the options before the transport is created, and
// expected is the code that the side checking the certificate must report.
struct badCertificateCase {
    const char* name;
    std::function<void(certificateOptions&)> tweak;
    errc expected;
};

// The "signed by another host key" case stores the address of other in the options, so the
// caller's key must outlive both the returned list and the transports made from it.
std::vector<badCertificateCase> badCertificates(const privateKey& other) {
    auto now = std::chrono::system_clock::now();
    return {
        {"no extension", [](auto& o) { o.omitExtension = true; }, errc::missingExtension},
        {"corrupt host signature", [](auto& o) { o.corruptSignature = true; }, errc::invalidSignature},
        {"signed by another host key", [&](auto& o) { o.signatureKey = &other; }, errc::invalidSignature},
        {"expired",
         [now](auto& o) {
             // A window of 47 hours that closed one hour ago, so only the end date is violated.
             o.notBefore = now - 48h;
             o.notAfter = now - 1h;
         },
         errc::expired},
        {"not yet valid", [now](auto& o) { o.notBefore = now + 1h; }, errc::notYetValid},
        {"unknown critical extension",
         [](auto& o) {
             // The true marks the extension as critical. X.509 requires a verifier to reject a
             // certificate with a critical extension it does not recognise, while an unknown
             // non-critical one may be ignored.
             o.extraExtensions.push_back({"1.3.6.1.4.1.99999.1", true, {0x05, 0x00}});
         },
         errc::unknownCriticalExtension},
    };
}

TEST(TlsTransport, ClientRefusesBadServerCertificates) {
    auto other = newKey();
    for (const auto& c : badCertificates(other)) {
        SCOPED_TRACE(c.name);
        transportOptions serverOptions;
        c.tweak(serverOptions.certificate);
        hosts h(SIZE_MAX, {}, serverOptions);
        // Uses the server's real peer id, so a failure points to the certificate and not to an
        // identity mismatch.
        h.handshake();
        EXPECT_EQ(h.out.ec, make_error_code(c.expected)) << h.out.ec.message();
        // The server only has to fail; which code it sees is left open.
        EXPECT_TRUE(h.in.ec);
    }
}

TEST(TlsTransport, ServerRefusesBadClientCertificates) {
    auto other = newKey();
    for (const auto& c : badCertificates(other)) {
        SCOPED_TRACE(c.name);
        transportOptions clientOptions;
        c.tweak(clientOptions.certificate);
        // Here the client's certificate is the altered one, and the server is the side that must
        // name the exact reason.
        hosts h(SIZE_MAX, clientOptions, {});
        h.handshake();
        EXPECT_EQ(h.in.ec, make_error_code(c.expected)) << h.in.ec.message();
        // A TLS 1.3 client finishes before the server has checked its certificate; it learns
        // of the refusal at its first read, which must not look like an orderly end.
        if (!h.out.ec) {
            error_code end;
            bytes got;
            run(h.io, {[&]() -> awaitable<void> {
                    std::tie(end, got) = co_await testing::readToEnd(h.out.conn, 100);
                }},
                {h.clientRaw});
            // No application data may come out of a refused session, and the end must be an error
            // other than eof, or the caller would take the refusal for an empty but complete
            // reply.
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(end);
            EXPECT_NE(end, asio::error::eof);
        }
    }
}

// ---- A hand-driven OpenSSL peer, for what our transport would never send ---------------

struct sslDeleter {
    // Two overloads let one deleter type serve unique_ptr for both SSL and SSL_CTX.
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Runs an OpenSSL handshake over a byteStream through memory BIOs. Returns 0 when OpenSSL
// finished, or the SSL_get_error value, or -1 when the stream failed.
awaitable<int> driveHandshake(SSL* ssl, std::shared_ptr<byteStream> raw) {
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs and frees them in SSL_free, so they are not
    // released here, whichever way the function returns.
    SSL_set_bio(ssl, rbio, wbio);
    bytes buffer(65536);
    for (;;) {
        int r = SSL_do_handshake(ssl);
        int n;
        // Output is sent before the result is examined, because a finished handshake can leave a
        // last flight in the BIO and a failed one can leave an alert. An empty memory BIO makes
        // BIO_read return a value below 1, which ends the loop.
        while ((n = BIO_read(wbio, buffer.data(), static_cast<int>(buffer.size()))) > 0)
            if (co_await raw->asyncWrite(asio::buffer(buffer.data(), static_cast<size_t>(n)))) co_return -1;
        if (r == 1) co_return 0;
        int e = SSL_get_error(ssl, r);
        // WANT_READ means the input BIO ran dry and more bytes from the peer are needed. Other
        // codes end the handshake.
        if (e != SSL_ERROR_WANT_READ) co_return e;
        auto [ec, got] = co_await raw->asyncReadSome(asio::buffer(buffer));
        if (ec) co_return -1;
        BIO_write(rbio, buffer.data(), static_cast<int>(got));
    }
}

// Builds a client that can break the transport's rules: a null cert makes it present none, and
// extraChain makes it send a second one after its own.
std::unique_ptr<SSL_CTX, sslDeleter> rawClientContext(const certificate* cert,
                                                      const certificate* extraChain) {
    std::unique_ptr<SSL_CTX, sslDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    // The client accepts whatever the server presents, so the outcome depends on the server's
    // checks alone.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (cert) {
        EXPECT_EQ(
            SSL_CTX_use_certificate_ASN1(ctx.get(), static_cast<int>(cert->der().size()), cert->der().data()),
            1);
        // d2i_AutoPrivateKey advances the pointer it is given, hence the local copy.
        const unsigned char* p = cert->privateKeyDer().data();
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(cert->privateKeyDer().size()));
        EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
        // The context holds its own reference to the key, so the one from d2i_AutoPrivateKey has
        // to be released.
        EVP_PKEY_free(key);
    }
    if (extraChain) {
        const unsigned char* p = extraChain->der().data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(extraChain->der().size()));
        // The add0 form takes over the caller's reference, so x must not be freed here, unlike the
        // key above.
        EXPECT_EQ(SSL_CTX_add0_chain_cert(ctx.get(), x), 1);
    }
    return ctx;
}

TEST(TlsTransport, ServerChecksWhatTheClientOffers) {
    auto clientKey = newKey();
    auto cert = certificate::generate(clientKey);
    auto otherCert = certificate::generate(newKey());
    ASSERT_TRUE(cert);
    ASSERT_TRUE(otherCert);
    // ALPN lists are sent as names with a one-byte length in front: 6 for "libp2p", 2 for "h2", 8
    // for "http/1.1" and 12 for "/yamux/1.0.0".
    const unsigned char libp2pAlpn[] = {6, 'l', 'i', 'b', 'p', '2', 'p'};
    const unsigned char h2Alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    const unsigned char bothAlpn[] = {12,  '/', 'y', 'a', 'm', 'u', 'x', '/', '1', '.',
                                      '0', '.', '0', 6,   'l', 'i', 'b', 'p', '2', 'p'};

    // Empty values mean "leave it out": a null cert presents none, an empty alpn or null sni sends
    // no such extension, and maxVersion 0 sets no cap. The pointers and the span refer to locals
    // of this test.
    struct rawCase {
        const char* name;
        const certificate* cert;
        const certificate* extraChain;
        std::span<const unsigned char> alpn;
        int maxVersion;
        const char* sni;
        error_code expected;  // at the server; empty: the handshake succeeds
    };
    const rawCase cases[] = {
        {"plain libp2p client", &*cert, nullptr, libp2pAlpn, 0, nullptr, {}},
        {"muxer offered before libp2p", &*cert, nullptr, bothAlpn, 0, nullptr, {}},
        {"server name indication is ignored", &*cert, nullptr, libp2pAlpn, 0, "example.com", {}},
        {"no client certificate", nullptr, nullptr, libp2pAlpn, 0, nullptr, errc::certificateCount},
        {"two certificates", &*cert, &*otherCert, libp2pAlpn, 0, nullptr, errc::certificateCount},
        {"no common application protocol", &*cert, nullptr, h2Alpn, 0, nullptr, errc::noCommonProtocol},
        // A client without ALPN still speaks only libp2p TLS to us.
        {"no application protocol offered", &*cert, nullptr, {}, 0, nullptr, {}},
        {"TLS 1.2 only", &*cert, nullptr, libp2pAlpn, TLS1_2_VERSION, nullptr, errc::handshakeFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto server = newTransport(newKey());
        auto [clientRaw, serverRaw] = testing::makePipe(io);
        auto ctx = rawClientContext(c.cert, c.extraChain);
        if (c.maxVersion) SSL_CTX_set_max_proto_version(ctx.get(), c.maxVersion);
        std::unique_ptr<SSL, sslDeleter> ssl(SSL_new(ctx.get()));
        SSL_set_connect_state(ssl.get());
        if (!c.alpn.empty())
            SSL_set_alpn_protos(ssl.get(), c.alpn.data(), static_cast<unsigned>(c.alpn.size()));
        if (c.sni) SSL_set_tlsext_host_name(ssl.get(), c.sni);
        outcome in;
        // A value driveHandshake does not return: it gives 0, -1 or a non-negative SSL_get_error
        // code. If -2 remains, the client never finished.
        int clientResult = -2;
        run(io,
            {secureInbound(server, serverRaw, in),
             [&, raw = clientRaw]() -> awaitable<void> {
                 clientResult = co_await driveHandshake(ssl.get(), raw);
             }},
            {clientRaw, serverRaw});
        EXPECT_EQ(in.ec, c.expected) << in.ec.message();
        // The client's own result is checked only on success. When the server refuses a
        // certificate, a TLS 1.3 client may already have finished without an error.
        if (!c.expected) {
            EXPECT_EQ(clientResult, 0);
            ASSERT_TRUE(in.conn);
            EXPECT_EQ(in.conn->remotePeer(), clientKey.peerId());
            const unsigned char* selected = nullptr;
            unsigned length = 0;
            SSL_get0_alpn_selected(ssl.get(), &selected, &length);
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(selected), length),
                      c.alpn.empty() ? "" : "libp2p");
        }
    }
}

// The fatal result makes OpenSSL abort the handshake with a no_application_protocol alert.
int selectNothing(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned, void*) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Covers the two moments at which a server's alert can arrive. An ALPN refusal comes before the
// client has finished and fails its handshake; a certificate refusal comes afterwards and shows up
// at the first read.
TEST(TlsTransport, ClientHearsServerAlerts) {
    auto serverKey = newKey();
    auto cert = certificate::generate(serverKey);
    ASSERT_TRUE(cert);
    for (bool refuseAlpn : {true, false}) {
        SCOPED_TRACE(refuseAlpn ? "server refuses our ALPN" : "server refuses our certificate");
        std::unique_ptr<SSL_CTX, sslDeleter> ctx(SSL_CTX_new(TLS_server_method()));
        ASSERT_EQ(
            SSL_CTX_use_certificate_ASN1(ctx.get(), static_cast<int>(cert->der().size()), cert->der().data()),
            1);
        const unsigned char* p = cert->privateKeyDer().data();
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(cert->privateKeyDer().size()));
        ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
        EVP_PKEY_free(key);
        // Turns off the session tickets a TLS 1.3 server would otherwise send after its handshake.
        SSL_CTX_set_num_tickets(ctx.get(), 0);
        if (refuseAlpn) {
            SSL_CTX_set_alpn_select_cb(ctx.get(), selectNothing, nullptr);
            // SSL_VERIFY_PEER makes the server request a client certificate, and returning 1
            // accepts it, so ALPN is the only thing left to refuse.
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        } else {
            // Returning 0 fails the verification, so OpenSSL ends the handshake with an alert.
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 0; });
        }
        std::unique_ptr<SSL, sslDeleter> ssl(SSL_new(ctx.get()));
        SSL_set_accept_state(ssl.get());

        asio::io_context io;
        auto client = newTransport(newKey());
        auto [clientRaw, serverRaw] = testing::makePipe(io);
        outcome out;
        error_code readEnd;
        run(io,
            {secureOutbound(client, clientRaw, serverKey.peerId(), out),
             [&, raw = serverRaw]() -> awaitable<void> { co_await driveHandshake(ssl.get(), raw); }},
            {clientRaw, serverRaw});
        if (refuseAlpn) {
            EXPECT_EQ(out.ec, make_error_code(errc::noCommonProtocol)) << out.ec.message();
            // A failed handshake leaves no connection to read from.
            continue;
        }
        // Our handshake ends before the server has read our certificate; the alert comes next.
        ASSERT_FALSE(out.ec) << out.ec.message();
        bytes got;
        run(io, {[&]() -> awaitable<void> {
                std::tie(readEnd, got) = co_await testing::readToEnd(out.conn, 100);
            }},
            {clientRaw});
        // The alert must be reported as such, not as an end of stream.
        EXPECT_EQ(readEnd, make_error_code(errc::alertReceived)) << readEnd.message();
    }
}

TEST(TlsTransport, GarbageInsteadOfAHandshake) {
    struct garbageCase {
        const char* name;
        bytes data;
    };
    std::string http = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
    const garbageCase cases[] = {
        {"http request", bytes(http.begin(), http.end())},
        {"zeros", bytes(1024, 0)},
        {"record header claiming 64 KiB", {0x16, 0x03, 0x01, 0xff, 0xff, 0x01, 0x00}},
        {"multistream-select header", {0x13, '/', 'm', 'u', 'l', 't', 'i', 's', 't', 'r',
                                       'e',  'a', 'm', '/', '1', '.', '0', '.', '0', '\n'}},
    };
    // Both roles get the same inputs, since either one must cope with a first message that is not
    // TLS.
    for (bool atServer : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (atServer ? " to a server" : " to a client"));
            hosts h;
            outcome result;
            auto victim = atServer ? secureInbound(h.server, h.serverRaw, result)
                                   : secureOutbound(h.client, h.clientRaw, std::nullopt, result);
            // The end of the pipe opposite the side under test; bytes written here arrive as that
            // side's handshake input.
            auto attackerRaw = atServer ? h.clientRaw : h.serverRaw;
            run(h.io,
                {victim,
                 [&, attackerRaw]() -> awaitable<void> {
                     // The stream stays open after the write, so the handshake must fail because
                     // of the bytes themselves; ending the stream would bring in the truncation
                     // case tested separately.
                     co_await attackerRaw->asyncWrite(asio::buffer(c.data));
                 }},
                {h.clientRaw, h.serverRaw});
            EXPECT_EQ(result.ec, make_error_code(errc::handshakeFailed)) << result.ec.message();
        }
    }
}

TEST(TlsTransport, TruncatedHandshake) {
    // Capture a real ClientHello, then deliver only part of it and end the stream.
    auto cert = certificate::generate(newKey());
    ASSERT_TRUE(cert);
    auto ctx = rawClientContext(&*cert, nullptr);
    std::unique_ptr<SSL, sslDeleter> ssl(SSL_new(ctx.get()));
    SSL_set_connect_state(ssl.get());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), rbio, wbio);
    // The input BIO is empty, so this call writes the ClientHello to wbio and then stops to wait
    // for a reply. Its result is of no interest.
    SSL_do_handshake(ssl.get());
    bytes hello(static_cast<size_t>(BIO_pending(wbio)));
    // Keeps the cuts below meaningful: with more than 100 bytes, 0, 1, 5 and 6 all lie before the
    // halfway point.
    ASSERT_GT(hello.size(), 100u);
    BIO_read(wbio, hello.data(), static_cast<int>(hello.size()));

    // A TLS record header is 5 bytes long, so the cuts fall before it, inside it, right after it
    // and one byte into the payload. For a hello of 300 bytes the last two would be 150 and 299.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, size_t{6}, hello.size() / 2, hello.size() - 1}) {
        SCOPED_TRACE(cut);
        hosts h;
        run(h.io,
            {secureInbound(h.server, h.serverRaw, h.in),
             [&, raw = h.clientRaw]() -> awaitable<void> {
                 co_await raw->asyncWrite(asio::buffer(hello.data(), cut));
                 // Ends only the sending direction. The server must report truncation wherever the
                 // cut fell, even for cut 0, where it receives nothing at all.
                 co_await raw->asyncCloseWrite();
             }},
            {h.clientRaw, h.serverRaw});
        EXPECT_EQ(h.in.ec, make_error_code(errc::truncated)) << h.in.ec.message();
    }

    // A server that reads the ClientHello and hangs up.
    hosts h;
    run(h.io,
        {secureOutbound(h.client, h.clientRaw, std::nullopt, h.out),
         [&, raw = h.serverRaw]() -> awaitable<void> {
             bytes buffer(4096);
             co_await raw->asyncReadSome(asio::buffer(buffer));
             co_await raw->asyncCloseWrite();
         }},
        {h.clientRaw, h.serverRaw});
    EXPECT_EQ(h.out.ec, make_error_code(errc::truncated)) << h.out.ec.message();
}

TEST(TlsTransport, SilentPeerTimesOut) {
    transportOptions options;
    // Far below the 60 s guard in run, so the handshake ends by the transport's own timer.
    options.handshakeTimeout = 200ms;
    hosts h(SIZE_MAX, {}, options);
    error_code peerEnd;
    run(h.io,
        {secureInbound(h.server, h.serverRaw, h.in),
         [&, raw = h.clientRaw]() -> awaitable<void> {
             // The client sends nothing and keeps the stream open. Its read can return only when
             // the server sends something or the stream goes away.
             bytes buffer(16);
             auto [ec, n] = co_await raw->asyncReadSome(asio::buffer(buffer));
             peerEnd = ec;
         }},
        {h.clientRaw, h.serverRaw});
    EXPECT_EQ(h.in.ec, make_error_code(errc::handshakeTimeout)) << h.in.ec.message();
    // The raw stream was closed under the silent peer.
    EXPECT_TRUE(peerEnd);
}

// Copies bytes from one stream to another, letting the test change them on the way.
awaitable<void> relay(std::shared_ptr<byteStream> from, std::shared_ptr<byteStream> to,
                      std::function<void(bytes&)> tamper) {
    bytes buffer(65536);
    for (;;) {
        auto [ec, n] = co_await from->asyncReadSome(asio::buffer(buffer));
        if (ec) {
            // Passes the end of the source on, so the far side sees the stream end as it would
            // without a relay.
            co_await to->asyncCloseWrite();
            co_return;
        }
        // tamper gets its own copy of just the n bytes read and may change its size, since the
        // write below uses whatever is left in chunk.
        bytes chunk(buffer.begin(), buffer.begin() + static_cast<long>(n));
        tamper(chunk);
        if (co_await to->asyncWrite(asio::buffer(chunk))) co_return;
    }
}

// Places two relays between the hosts: what the client writes to clientRaw comes out at relayA, is
// copied to relayB and reaches serverRaw. The opposite direction is copied unchanged.
TEST(TlsTransport, TamperedRecordFailsTheSession) {
    asio::io_context io;
    auto clientKey = newKey(), serverKey = newKey();
    auto client = newTransport(clientKey), server = newTransport(serverKey);
    auto [clientRaw, relayA] = testing::makePipe(io);
    auto [relayB, serverRaw] = testing::makePipe(io);
    // Stays false during the handshake, so that completes untouched; it is set only before
    // application data flows.
    bool flip = false;
    auto toServer = [&](bytes& chunk) {
        if (flip && !chunk.empty()) {
            // Flips a single bit. If the record for the 1000-byte write arrives in one read, its
            // middle lies well past the 5-byte header, in the encrypted part, so authentication
            // must fail.
            chunk[chunk.size() / 2] ^= 0x40;
            flip = false;
        }
    };
    outcome out, in;
    error_code readEnd, secondRead, writeAfter;
    // The relays are spawned outside run and are not counted as tasks. They stay suspended between
    // the two runs and carry on in the second.
    asio::co_spawn(io, relay(relayA, relayB, toServer), asio::detached);
    asio::co_spawn(io, relay(relayB, relayA, [](bytes&) {}), asio::detached);
    run(io,
        {secureOutbound(client, clientRaw, serverKey.peerId(), out), secureInbound(server, serverRaw, in)},
        {clientRaw, serverRaw, relayA, relayB});
    ASSERT_FALSE(out.ec);
    ASSERT_FALSE(in.ec);
    flip = true;
    // The temporary from pattern lives until the co_await expression ends, so the buffer stays
    // valid for the whole write.
    run(io,
        {[&]() -> awaitable<void> { co_await out.conn->asyncWrite(asio::buffer(pattern(1000, 4))); },
         [&]() -> awaitable<void> {
             bytes buffer(2000);
             auto [ec, n] = co_await in.conn->asyncReadSome(asio::buffer(buffer));
             readEnd = ec;
             // The failure must stick: a later read and a write report the same protocolError
             // instead of trying to go on after the damaged record.
             auto [ec2, n2] = co_await in.conn->asyncReadSome(asio::buffer(buffer));
             secondRead = ec2;
             writeAfter = co_await in.conn->asyncWrite(asio::buffer(buffer));
             in.conn->close();
             out.conn->close();
         }},
        {clientRaw, serverRaw, relayA, relayB});
    EXPECT_EQ(readEnd, make_error_code(errc::protocolError)) << readEnd.message();
    EXPECT_EQ(secondRead, make_error_code(errc::protocolError));
    EXPECT_EQ(writeAfter, make_error_code(errc::protocolError));
}

TEST(TlsTransport, EndWithoutCloseNotifyIsTruncation) {
    hosts h;
    h.handshake();
    ASSERT_FALSE(h.out.ec);
    ASSERT_FALSE(h.in.ec);
    bytes got;
    error_code end;
    run(h.io,
        {[&]() -> awaitable<void> {
             // Data sent before the cut must still be delivered; the reader learns of the missing
             // close_notify only after these 7 bytes.
             co_await h.in.conn->asyncWrite(asio::buffer("partial", 7));
             // Bypass TLS: end the TCP-level stream without close_notify.
             co_await h.serverRaw->asyncCloseWrite();
         },
         [&]() -> awaitable<void> { std::tie(end, got) = co_await testing::readToEnd(h.out.conn, 100); }},
        {h.clientRaw, h.serverRaw});
    EXPECT_EQ(got, (bytes{'p', 'a', 'r', 't', 'i', 'a', 'l'}));
    EXPECT_EQ(end, make_error_code(errc::truncated)) << end.message();
}

// The order of the task list matters: run spawns in that order on a single thread, so the client's
// read is already waiting when the second task closes the connection.
TEST(TlsTransport, CloseAbortsPendingOperations) {
    hosts h;
    h.handshake();
    ASSERT_FALSE(h.out.ec);
    ASSERT_FALSE(h.in.ec);
    error_code pendingRead, laterWrite, peerEnd;
    run(h.io,
        {[&]() -> awaitable<void> {
             bytes buffer(100);
             auto [ec, n] = co_await h.out.conn->asyncReadSome(asio::buffer(buffer));
             pendingRead = ec;
             // After close() a write gives operation_aborted, in contrast to the broken_pipe that
             // follows a mere half-close.
             laterWrite = co_await h.out.conn->asyncWrite(asio::buffer(buffer));
         },
         [&]() -> awaitable<void> {
             // Runs once the read above is waiting on the raw stream.
             h.out.conn->close();
             bytes buffer(100);
             auto [ec, n] = co_await h.in.conn->asyncReadSome(asio::buffer(buffer));
             peerEnd = ec;
         }},
        {h.clientRaw, h.serverRaw});
    EXPECT_EQ(pendingRead, asio::error::operation_aborted);
    EXPECT_EQ(laterWrite, asio::error::operation_aborted);
    // The server side must see some error as well, so its read cannot wait forever on a peer that
    // is gone.
    EXPECT_TRUE(peerEnd);
}

}  // namespace
}  // namespace p2p::tls
