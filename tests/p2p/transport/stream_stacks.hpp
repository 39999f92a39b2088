#pragma once
// The stacks the stream conformance suite runs over, each a connected pair on one io_context:
// `client` dialled, `server` accepted. Both ends offer asyncOpenStream,
// asyncAcceptStream, close and isClosed.
//
//   tcpNoiseYamux  TCP on 127.0.0.1, multistream-select, Noise, yamux: the upgrader's stack
//   tcpTlsYamux    the same with TLS 1.3
//   quicStack      QUIC v1 on 127.0.0.1 with its native streams
//
// Each stack also names the errors it gives where the byteStream contract leaves them open,
// and how many bytes its bulk transfer moves.

#include "p2p/crypto/private_key.hpp"
#include "p2p/muxer/yamux/errors.hpp"
#include "p2p/muxer/yamux/muxer.hpp"
#include "p2p/security/noise/transport.hpp"
#include "p2p/security/tls/tls_transport.hpp"
#include "p2p/transport/quic/errors.hpp"
#include "p2p/transport/quic/transport.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"
#include "p2p/upgrader/upgrader.hpp"
#include "tests/p2p/transport/quic/quic_test_util.hpp"
#include "tests/support/stream_io.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <vector>

namespace p2p::conformance {

using quic::testing::bytes;
using quic::testing::run;
using quic::testing::task;

using p2p::testing::pattern;

// Runs what is ready until nothing is: lets closes reach the other side before teardown.
inline void settle(asio::io_context& io) {
    for (int round = 0; round < 1000; ++round) {
        io.restart();
        if (io.poll() == 0) break;
    }
}

// The errors a stack reports where the byteStream contract does not pin them down.
struct streamErrors {
    error_code writeAfterCloseWrite;    // asyncWrite after our own asyncCloseWrite
    error_code resetByPeer;             // reads and writes on a stream the peer reset
    error_code connectionClosedByPeer;  // a read waiting when the peer closed the connection
    error_code acceptAfterPeerClosed;   // asyncAcceptStream once the peer closed the connection
    error_code openAfterClose;          // asyncOpenStream after our own close()
};

// Accepting on a session that ended gives operation_aborted, whoever ended it.
inline const streamErrors yamuxErrors{asio::error::broken_pipe, asio::error::connection_reset,
                                      asio::error::connection_reset, asio::error::operation_aborted,
                                      yamux::errc::sessionClosed};

// yamux settings for the suite: no keep-alive timer, and few unacknowledged outbound
// streams, so that the suite's hundred concurrent opens wait for acknowledgements.
inline yamux::config yamuxSettings() {
    yamux::config settings;
    settings.keepAliveInterval = yamux::clock::duration::zero();
    settings.maxUnackedOutbound = 16;
    return settings;
}

// A connection dialled from one transport to another's listener, and the one accepted there.
struct connectedPair {
    void connect(asio::io_context& io, transport& clientSide, transport& serverSide, const multiaddr& address,
                 const peerId& serverId) {
        auto l = serverSide.listen(address);
        EXPECT_TRUE(l) << l.error().message();
        if (!l) return;
        listener = *l;
        run(io, {
                    [&]() -> awaitable<void> {
                        auto [ec, c] = co_await clientSide.asyncDial(listener->address(), serverId);
                        EXPECT_FALSE(ec) << ec.message();
                        client = c;
                    },
                    [this]() -> awaitable<void> {
                        auto [ec, c] = co_await listener->asyncAccept();
                        EXPECT_FALSE(ec) << ec.message();
                        server = c;
                    },
                });
    }

    void close() {
        if (client) client->close();
        if (server) server->close();
        if (listener) listener->close();
    }

    listenerPtr listener;
    connectionPtr client, server;
};

// Two TCP transports whose upgraders offer one security protocol and yamux; the client dials
// the server's listener on 127.0.0.1.
struct tcpPair : connectedPair {
    using securityFactory = std::function<std::shared_ptr<securityTransport>(const privateKey&)>;

    tcpPair(asio::io_context& io, const securityFactory& security)
        : clientKey(privateKey::generateEd25519().value()), serverKey(privateKey::generateEd25519().value()) {
        auto transportFor = [&](const privateKey& key) {
            std::vector<std::shared_ptr<muxerFactory>> muxers{
                std::make_shared<yamux::muxer>(yamuxSettings())};
            auto up = std::make_shared<upgrader>(
                key.peerId(), std::vector<std::shared_ptr<securityTransport>>{security(key)},
                std::move(muxers));
            return std::make_shared<tcp::tcpTransport>(io.get_executor(), up);
        };
        clientTransport = transportFor(clientKey);
        serverTransport = transportFor(serverKey);
        connect(io, *clientTransport, *serverTransport, multiaddr::fromString("/ip4/127.0.0.1/tcp/0").value(),
                serverKey.peerId());
    }

    privateKey clientKey, serverKey;
    std::shared_ptr<tcp::tcpTransport> clientTransport, serverTransport;
};

// The bytes each way of the suite's one bulk transfer. QUIC's 64 MiB outrun its 64 MiB
// connection window. The TCP stacks run yamux, whose windows the yamux tests drive to their
// maximum, over a security channel whose frames repeat every 64 KiB: 8 MiB each way cross
// hundreds of frames, records and window updates, and 64 MiB would add some 20 s under the
// sanitizers without reaching anything new.
inline constexpr size_t windowBeatingBulk = 64 << 20;
inline constexpr size_t securedBulk = 8 << 20;

struct tcpNoiseYamux : tcpPair {
    explicit tcpNoiseYamux(asio::io_context& io)
        : tcpPair(io, [](const privateKey& key) { return noise::noiseTransport::create(key).value(); }) {}
    static const streamErrors& errors() { return yamuxErrors; }
    static constexpr size_t bulkBytes = securedBulk;
};

struct tcpTlsYamux : tcpPair {
    explicit tcpTlsYamux(asio::io_context& io)
        : tcpPair(io, [](const privateKey& key) { return tls::tlsTransport::create(key).value(); }) {}
    static const streamErrors& errors() { return yamuxErrors; }
    static constexpr size_t bulkBytes = securedBulk;
};

struct quicStack : connectedPair {
    explicit quicStack(asio::io_context& io) {
        quic::config cfg;
        cfg.handshakeTimeout = std::chrono::seconds(5);
        cfg.keepAlive = std::chrono::milliseconds(0);
        // Far fewer than the hundred streams the suite opens at once: opening waits for
        // MAX_STREAMS again and again.
        cfg.maxIncomingStreams = 16;
        auto serverKey = privateKey::generateEd25519().value();
        serverTransport = quic::quicTransport::create(io.get_executor(), serverKey, cfg).value();
        clientTransport =
            quic::quicTransport::create(io.get_executor(), privateKey::generateEd25519().value(), cfg)
                .value();
        connect(io, *clientTransport, *serverTransport,
                multiaddr::fromString("/ip4/127.0.0.1/udp/0/quic-v1").value(), serverKey.peerId());
    }

    static const streamErrors& errors() {
        static const streamErrors e{quic::errc::writeClosed, quic::errc::streamReset,
                                    quic::errc::closedByPeer, quic::errc::closedByPeer,
                                    asio::error::operation_aborted};
        return e;
    }
    static constexpr size_t bulkBytes = windowBeatingBulk;

    std::shared_ptr<quic::quicTransport> clientTransport, serverTransport;
};

}  // namespace p2p::conformance
