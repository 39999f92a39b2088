/*
 * Dials loopback WebSocket servers and checks what the transport hands back: the bytes, the
 * addresses and the error for each way a server can fail. Most tests build a wsTestServer, which
 * runs on its own thread, then a transport on a local io_context, and let runTask drive a
 * coroutine that dials through dialRaw. The transport must share the io_context that runTask runs,
 * or the dial would never progress. Inside those coroutines checks use EXPECT and an explicit
 * co_return, because the ASSERT macros expand to a plain return, which a coroutine may not
 * contain. The last test puts whole hosts on top, through a bridge to a TCP listener.
 */
#include "p2p/transport/websocket/ws_transport.hpp"

#include "p2p/blocking/host.hpp"
#include "p2p/muxer/yamux/muxer.hpp"
#include "p2p/security/noise/transport.hpp"
#include "p2p/security/tls/tls_transport.hpp"
#include "p2p/transport/websocket/errors.hpp"
#include "tests/p2p/blocking/host_fixture.hpp"
#include "tests/p2p/transport/websocket/ws_test_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace p2p::ws {
namespace {

using namespace testing;
using rawPtr = std::shared_ptr<rawConnection>;

// Made once on first use and then shared, since the certificate a server presents must be the very
// one the dialler trusts. A second certificate with the same names would not match, as the twin
// case below shows.
const certificate& localCertificate() {
    static const certificate cert = selfSignedCertificate("DNS:localhost,IP:127.0.0.1");
    return cert;
}

// Raw dials stop before any peer security or muxing, so the upgrader may stay null here. A failed
// creation records a test failure and returns nullptr.
std::shared_ptr<websocketTransport> makeTransport(
    asio::io_context& io, bool trustLocal = true,
    std::chrono::milliseconds timeout = std::chrono::seconds(10), upgraderPtr up = nullptr) {
    config options;
    options.dialTimeout = timeout;
    if (trustLocal) options.extraTrustAnchors.push_back(localCertificate().certPem);
    auto t = websocketTransport::create(io.get_executor(), std::move(up), options);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
}

multiaddr addressOf(const std::string& pattern, uint16_t port) {
    return multiaddr::fromString(fmt::format(fmt::runtime(pattern), port)).value();
}

// Starts 17, 148, 23 (279 & 0xff). As 131 is odd, the bytes repeat only after 256 positions, so
// lost, doubled or swapped data shows up in a comparison unless it shifts by a multiple of 256.
std::vector<uint8_t> bytePattern(size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 131 + 17) & 0xff);
    return out;
}

// Takes the transport and address by value so that the coroutine frame keeps them alive until the
// dial ends.
awaitable<std::tuple<error_code, rawPtr>> dialRaw(std::shared_ptr<websocketTransport> t, multiaddr address) {
    co_return co_await t->asyncDialRaw(std::move(address));
}

// Writes `data` in pieces while reading the echo of it back.
awaitable<std::vector<uint8_t>> echoThrough(rawPtr conn, std::vector<uint8_t> data, size_t piece) {
    std::vector<uint8_t> got;
    bool readerDone = false;
    // Serves as a signal, not a clock: it never expires by itself, and the reader's cancel wakes
    // whoever waits on it.
    asio::steady_timer readerFinished(conn->getExecutor(), asio::steady_timer::time_point::max());
    // Reading has to run alongside the writes. The echo server sends each message back before
    // reading the next, so with nobody reading, the socket buffers could fill and both sides would
    // stall.
    asio::co_spawn(
        conn->getExecutor(),
        [&]() -> awaitable<void> {
            // Smaller than the pieces the tests send (99991 and 65536 bytes), so a single message
            // has to be handed out over several reads.
            std::vector<uint8_t> buffer(50000);
            while (got.size() < data.size()) {
                auto [ec, n] = co_await conn->asyncReadSome(asio::buffer(buffer));
                if (ec) break;
                got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            }
            // The flag is set before the cancel because a cancel with no waiter has no effect. If
            // the reader ends first, the flag alone tells the writer not to wait.
            readerDone = true;
            readerFinished.cancel();
        },
        asio::detached);
    for (size_t at = 0; at < data.size(); at += piece) {
        // The last piece is what remains: 1 MiB in pieces of 99991 is ten full ones and then 48666
        // bytes.
        auto ec =
            co_await conn->asyncWrite(asio::buffer(data.data() + at, std::min(piece, data.size() - at)));
        EXPECT_FALSE(ec) << ec.message();
        if (ec) break;
    }
    // An empty write must succeed, and the server's echo must not be disturbed by it.
    EXPECT_FALSE(co_await conn->asyncWrite(asio::const_buffer()));
    // The reader holds references to got, data and the timer in this frame, so returning before it
    // has finished would leave them dangling.
    if (!readerDone) co_await readerFinished.async_wait(useAwaitable);
    co_return got;
}

TEST(WebsocketTransport, PlainWebsocketCarriesBytesBothWays) {
    wsTestServer server(serverMode::echo);
    asio::io_context io;
    auto t = makeTransport(io);
    runTask(io, [&]() -> awaitable<void> {
        auto address = addressOf("/ip4/127.0.0.1/tcp/{}/ws", server.port());
        auto [ec, conn] = co_await dialRaw(t, address);
        EXPECT_FALSE(ec) << ec.message();
        if (!conn) co_return;
        EXPECT_EQ(conn->remoteAddress(), address);
        // The local port is picked by the system, so only the parts around it can be checked.
        auto local = conn->localAddress().toString();
        EXPECT_EQ(local.rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << local;
        EXPECT_TRUE(local.ends_with("/ws")) << local;
        // Pieces of odd sizes: the echo returns them as other messages, read as one stream.
        auto data = bytePattern(1 << 20);
        auto got = co_await echoThrough(conn, data, 99991);
        EXPECT_TRUE(got == data) << got.size();
        conn->close();
    });
}

TEST(WebsocketTransport, SecureDialsVerifyTheServerAndSendTheName) {
    struct caseT {
        // The braces are filled with the server's port by addressOf.
        const char* address;
        const char* sni;  // what the server must have received
    };
    const caseT cases[] = {
        {"/ip4/127.0.0.1/tcp/{}/tls/ws", ""},
        {"/ip4/127.0.0.1/tcp/{}/wss", ""},
        {"/ip4/127.0.0.1/tcp/{}/tls/sni/localhost/ws", "localhost"},
        {"/dns4/localhost/tcp/{}/wss", "localhost"},
        {"/dns/localhost/tcp/{}/tls/ws", "localhost"},
    };
    // One server takes all the rows; lastServerName holds the latest handshake's name, so each row
    // has to be checked before the next dial.
    wsTestServer server(serverMode::echo, localCertificate());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        asio::io_context io;
        auto t = makeTransport(io);
        runTask(io, [&]() -> awaitable<void> {
            auto [ec, conn] = co_await dialRaw(t, addressOf(c.address, server.port()));
            EXPECT_FALSE(ec) << ec.message();
            if (!conn) co_return;
            // Rows that dial a name must still report the IP address that was actually reached.
            EXPECT_TRUE(conn->remoteAddress().toString().starts_with("/ip4/127.0.0.1/tcp/"));
            auto data = bytePattern(300000);
            // Four full pieces and one of 37856 bytes.
            auto got = co_await echoThrough(conn, data, 65536);
            EXPECT_TRUE(got == data) << got.size();
            conn->close();
        });
        // The server stores the name before it accepts the upgrade, so it is already set once a
        // dial has succeeded. IP literals without /sni must send none.
        EXPECT_EQ(server.lastServerName(), c.sni);
    }
}

TEST(WebsocketTransport, CertificatesWeCannotTrustFailTheDial) {
    // Same names as localCertificate but a separate certificate, which shows that trust is not
    // decided by the names alone.
    static const certificate twin = selfSignedCertificate("DNS:localhost,IP:127.0.0.1");
    static const certificate nameOnly = selfSignedCertificate("DNS:localhost");
    struct caseT {
        const char* name;
        const char* address;
        const certificate* served;
        const certificate* trusted;  // nullptr: the system's roots only
    };
    const caseT cases[] = {
        {"self-signed, not trusted", "/ip4/127.0.0.1/tcp/{}/tls/ws", &localCertificate(), nullptr},
        {"trusted, but another name asked", "/ip4/127.0.0.1/tcp/{}/tls/sni/other.example/ws",
         &localCertificate(), &localCertificate()},
        {"same names, not the trusted certificate", "/ip4/127.0.0.1/tcp/{}/wss", &twin, &localCertificate()},
        {"trusted, names localhost only, dialled by IP", "/ip4/127.0.0.1/tcp/{}/wss", &nameOnly, &nameOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wsTestServer server(serverMode::echo, *c.served);
        asio::io_context io;
        config options;
        // A null entry adds no anchor, which leaves the self-signed certificate without a trusted
        // issuer.
        if (c.trusted) options.extraTrustAnchors.push_back(c.trusted->certPem);
        auto t = websocketTransport::create(io.get_executor(), nullptr, options).value();
        runTask(io, [&]() -> awaitable<void> {
            auto [ec, conn] = co_await dialRaw(t, addressOf(c.address, server.port()));
            EXPECT_FALSE(conn);
            // Any TLS error will do, but it must be one: a timeout or a refused connection would
            // mean the certificate was never judged. Categories are compared by address, as each
            // is a single object.
            EXPECT_EQ(&ec.category(), &asio::error::get_ssl_category()) << ec.message();
        });
    }
    // The control: the last server, dialled by its name, is accepted.
    wsTestServer server(serverMode::echo, nameOnly);
    // Same certificate and same anchor as the last row, with only /sni/localhost added. Success
    // here shows that the row failed over the name and not over a broken certificate or server.
    asio::io_context io;
    config options;
    options.extraTrustAnchors.push_back(nameOnly.certPem);
    auto t = websocketTransport::create(io.get_executor(), nullptr, options).value();
    runTask(io, [&]() -> awaitable<void> {
        auto [ec, conn] =
            co_await dialRaw(t, addressOf("/ip4/127.0.0.1/tcp/{}/tls/sni/localhost/ws", server.port()));
        EXPECT_FALSE(ec) << ec.message();
        if (conn) conn->close();
    });
}

TEST(WebsocketTransport, MisbehavingServersFailTheDialCleanly) {
    struct caseT {
        const char* name;
        serverMode mode;
        bool tlsServer;
        const char* address;
        error_code expected;  // empty: any error
    };
    // The rows cover failures at both stages, the TLS handshake and the HTTP upgrade. A code is
    // named only where it is definite: a declined upgrade and the two timeouts.
    const caseT cases[] = {
        {"garbage instead of HTTP", serverMode::garbage, false, "/ip4/127.0.0.1/tcp/{}/ws", {}},
        {"garbage instead of HTTP, over TLS", serverMode::garbage, true, "/ip4/127.0.0.1/tcp/{}/tls/ws", {}},
        {"garbage instead of TLS", serverMode::garbage, false, "/ip4/127.0.0.1/tcp/{}/tls/ws", {}},
        {"upgrade refused", serverMode::notFound, false, "/ip4/127.0.0.1/tcp/{}/ws",
         beast::websocket::error::upgrade_declined},
        {"closed after the HTTP request",
         serverMode::closeAfterRequest,
         false,
         "/ip4/127.0.0.1/tcp/{}/ws",
         {}},
        {"closed inside the TLS handshake",
         serverMode::closeAfterRequest,
         false,
         "/ip4/127.0.0.1/tcp/{}/tls/ws",
         {}},
        {"silent", serverMode::silent, false, "/ip4/127.0.0.1/tcp/{}/ws", asio::error::timed_out},
        {"silent under TLS", serverMode::silent, false, "/ip4/127.0.0.1/tcp/{}/wss", asio::error::timed_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<certificate> cert;
        if (c.tlsServer) cert = localCertificate();
        wsTestServer server(c.mode, cert);
        asio::io_context io;
        // The silent servers are only left when this limit runs out, so it is kept short. It has
        // to cover the TLS handshake as well as the upgrade, since one silent row stalls in each.
        auto t = makeTransport(io, true, std::chrono::milliseconds(400));
        runTask(io, [&]() -> awaitable<void> {
            auto [ec, conn] = co_await dialRaw(t, addressOf(c.address, server.port()));
            EXPECT_TRUE(ec);
            EXPECT_FALSE(conn);
            // A default error_code converts to false, so rows without a definite code only need
            // some error.
            if (c.expected) {
                EXPECT_EQ(ec, c.expected) << ec.message();
            }
        });
        // Exactly one TCP connection per dial: a failure must not lead to a quiet retry.
        EXPECT_EQ(server.accepted(), 1u);
    }
    // Nobody listening at all.
    asio::io_context io;
    auto t = makeTransport(io);
    uint16_t freePort = 0;
    {
        // Binding to port 0 gets a free port from the system. The inner scope then closes the
        // acceptor, so that nothing listens there when the dial starts.
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        freePort = probe.local_endpoint().port();
    }
    runTask(io, [&]() -> awaitable<void> {
        auto [ec, conn] = co_await dialRaw(t, addressOf("/ip4/127.0.0.1/tcp/{}/ws", freePort));
        EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
    });
}

// The server echoes one message and then sends a close frame, so the test checks the same calls
// before and after that frame: asyncCloseWrite changes from noHalfClose to success, and reads go
// from data to eof.
TEST(WebsocketTransport, TheServersCloseFrameReadsAsEndOfStream) {
    wsTestServer server(serverMode::echoOnceThenClose);
    asio::io_context io;
    auto t = makeTransport(io);
    runTask(io, [&]() -> awaitable<void> {
        auto [ec, conn] = co_await dialRaw(t, addressOf("/ip4/127.0.0.1/tcp/{}/ws", server.port()));
        EXPECT_FALSE(ec) << ec.message();
        if (!conn) co_return;
        // No half-close while the server may still send: the stream stays usable.
        EXPECT_EQ(co_await conn->asyncCloseWrite(), make_error_code(errc::noHalfClose));
        // This one message is what triggers the server's close; the refused half-close above must
        // not have harmed the stream.
        std::string hello = "hello";
        EXPECT_FALSE(co_await conn->asyncWrite(asio::buffer(hello)));
        std::string got(5, '\0');
        EXPECT_FALSE(co_await asyncReadExact(*conn, asio::buffer(got)));
        EXPECT_EQ(got, hello);
        char c = 0;
        auto [rec, n] = co_await conn->asyncReadSome(asio::buffer(&c, 1));
        EXPECT_EQ(rec, asio::error::eof) << rec.message();
        // End of stream must be lasting: a second read gives eof again and does not hang or turn
        // into another error.
        auto [again, m] = co_await conn->asyncReadSome(asio::buffer(&c, 1));
        EXPECT_EQ(again, asio::error::eof) << again.message();
        // With the server's close frame already read, there is nothing more to receive, so closing
        // the write side now succeeds.
        EXPECT_FALSE(co_await conn->asyncCloseWrite());
        conn->close();
    });
}

// A bare TCP end would naturally read as eof. Over WebSocket it must be told apart from an orderly
// close, or a caller would take a truncated stream for a complete one. Under TLS the server closes
// the socket without a TLS shutdown either.
TEST(WebsocketTransport, AConnectionCutWithoutCloseFrameIsAnError) {
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "tls" : "plain");
        std::optional<certificate> cert;
        if (secure) cert = localCertificate();
        wsTestServer server(serverMode::echoOnceThenDrop, cert);
        asio::io_context io;
        auto t = makeTransport(io);
        runTask(io, [&]() -> awaitable<void> {
            auto address = addressOf(secure ? "/ip4/127.0.0.1/tcp/{}/tls/ws" : "/ip4/127.0.0.1/tcp/{}/ws",
                                     server.port());
            auto [ec, conn] = co_await dialRaw(t, address);
            EXPECT_FALSE(ec) << ec.message();
            if (!conn) co_return;
            std::string hello = "hello";
            EXPECT_FALSE(co_await conn->asyncWrite(asio::buffer(hello)));
            std::string got(5, '\0');
            EXPECT_FALSE(co_await asyncReadExact(*conn, asio::buffer(got)));
            EXPECT_EQ(got, hello);
            char c = 0;
            auto [rec, n] = co_await conn->asyncReadSome(asio::buffer(&c, 1));
            EXPECT_TRUE(rec);
            // Which error it is may differ between plain and TLS; only eof is ruled out.
            EXPECT_NE(rec, asio::error::eof) << rec.message();
            conn->close();
        });
    }
}

TEST(WebsocketTransport, DialsOnlyAndOnlyWebsocketAddresses) {
    asio::io_context io;
    auto t = makeTransport(io);
    EXPECT_TRUE(t->canDial(multiaddr::fromString("/dns/example.com/wss").value()));
    EXPECT_TRUE(t->canDial(multiaddr::fromString("/ip6/::1/tcp/1/ws").value()));
    // Plain TCP and QUIC addresses must be left to other transports.
    EXPECT_FALSE(t->canDial(multiaddr::fromString("/ip4/127.0.0.1/tcp/1").value()));
    EXPECT_FALSE(t->canDial(multiaddr::fromString("/ip4/127.0.0.1/udp/1/quic-v1").value()));
    auto address = multiaddr::fromString("/ip4/127.0.0.1/tcp/0/ws").value();
    // canListen and listen have to agree: even an address with a valid WebSocket form is refused,
    // with listenUnsupported.
    EXPECT_FALSE(t->canListen(address));
    auto l = t->listen(address);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), make_error_code(errc::listenUnsupported));
    // Well-framed PEM with an unreadable body. Creation must fail and not just drop the anchor,
    // which would only show up later as failed dials.
    config badAnchor;
    badAnchor.extraTrustAnchors.push_back(
        "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    EXPECT_FALSE(websocketTransport::create(io.get_executor(), nullptr, badAnchor));
}

// A host that dials over WebSocket only, trusting the test certificate.
std::shared_ptr<host> websocketDialler() {
    // The one key feeds both security transports, the upgrader's peer id and the host, so the
    // identity proved in the handshake is the host's own.
    auto key = privateKey::generateEd25519().value();
    std::vector<std::shared_ptr<securityTransport>> security{tls::tlsTransport::create(key).value(),
                                                             noise::noiseTransport::create(key).value()};
    std::vector<std::shared_ptr<muxerFactory>> muxers{std::make_shared<yamux::muxer>()};
    auto up = std::make_shared<upgrader>(key.peerId(), std::move(security), std::move(muxers));
    // The host core and the transport both run on this thread's executor, and the returned host is
    // given the network thread along with the core.
    auto net = networkThread::start();
    auto core = basicHost::create(net->getExecutor(), key, hostConfig{});
    config options;
    options.extraTrustAnchors.push_back(localCertificate().certPem);
    // The only transport added, so a connection this host makes has to go over WebSocket.
    core->addTransport(websocketTransport::create(net->getExecutor(), up, options).value());
    return std::make_shared<host>(net, core);
}

// The bridge ends TLS and WebSocket and passes the bytes inside to the listener's TCP port. The
// listener therefore needs no WebSocket support, and the peers' own security handshake runs end to
// end through the bridge.
TEST(WebsocketTransport, HostsTalkOverSecureWebsocket) {
    auto listener = p2p::testing::makeHost("ws-listener/1.0");
    ASSERT_TRUE(listener);
    listener->setStreamHandler("/test/echo/1.0.0", p2p::testing::echo);
    auto tcpPort = listener->listenAddresses().front().port(multiaddrProtocol::tcp).value();
    wsTestServer bridge(serverMode::bridge, localCertificate(), tcpPort);
    auto dialler = websocketDialler();

    for (const char* pattern : {"/ip4/127.0.0.1/tcp/{}/tls/sni/localhost/ws", "/dns4/localhost/tcp/{}/wss"}) {
        SCOPED_TRACE(pattern);
        auto address = addressOf(pattern, bridge.port());
        ASSERT_FALSE(dialler->connect(listener->id(), {address}, std::chrono::seconds(10)));
        auto conns = dialler->connectionsToPeer(listener->id());
        // Exactly one is expected in both rounds, which relies on the close at the end of the loop
        // body.
        ASSERT_EQ(conns.size(), 1u);
        auto remote = conns.front().remoteAddress.toString();
        // Both patterns end up in the same form: the resolved IP, the bridge's port, and /wss
        // written out as /tls/ws.
        EXPECT_TRUE(remote.starts_with(fmt::format("/ip4/127.0.0.1/tcp/{}/tls/", bridge.port()))) << remote;
        EXPECT_TRUE(remote.ends_with("/ws")) << remote;

        // The agent version checked below arrives through identify, after connect has returned, so
        // it has to be waited for.
        dialler->waitForIdentify(listener->id(), std::chrono::seconds(10));
        auto record = dialler->peers().get(listener->id());
        ASSERT_TRUE(record && record->agentVersion);
        EXPECT_EQ(*record->agentVersion, "ws-listener/1.0");

        auto s = dialler->newStream(listener->id(), {"/test/echo/1.0.0"});
        ASSERT_TRUE(s) << s.error().message();
        auto data = bytePattern(2 << 20);
        std::vector<uint8_t> got;
        // The calls block, so the echo is read on another thread. Writing all 2 MiB first could
        // stall once flow control fills up with echo nobody reads.
        std::thread reader([&] { got = p2p::testing::readAll(*s).first; });
        EXPECT_FALSE(s->write(data));
        EXPECT_FALSE(s->closeWrite());
        // The join also makes got, filled by the other thread, ready to read here.
        reader.join();
        EXPECT_TRUE(got == data) << got.size();
        s->close();
        EXPECT_TRUE(dialler->closeConnection(conns.front().id));
    }
    dialler->close();
    listener->close();
}

}  // namespace
}  // namespace p2p::ws
