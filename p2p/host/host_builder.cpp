/*
 * Assembles a blocking host from its options: the security transports and the muxer go into one
 * upgrader, a network thread is started, the core host gets its transports, and the listen
 * addresses are bound last. The security transports are made before the thread exists, so their
 * failures simply return. Later failures must first stop the thread or close the host.
 */
#include "p2p/host/host_builder.hpp"

#include "p2p/host/errors.hpp"
#include "p2p/muxer/yamux/muxer.hpp"
#include "p2p/security/noise/transport.hpp"
#include "p2p/security/tls/tls_transport.hpp"
#include "p2p/transport/quic/transport.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"
#include "p2p/transport/websocket/ws_transport.hpp"
#include "p2p/upgrader/upgrader.hpp"

namespace p2p {

namespace {

// Stops at the first address that cannot be bound; listeners opened before it stay open until the
// caller closes the host. Parameters are taken by value so that the coroutine frame owns them.
awaitable<error_code> startListening(std::shared_ptr<basicHost> core, std::vector<multiaddr> addresses) {
    for (const auto& a : addresses) {
        auto bound = core->listen(a);
        if (!bound) co_return bound.error();
    }
    co_return error_code{};
}

}  // namespace

boost::system::result<std::shared_ptr<host>> newHost(hostOptions options) {
    const auto& key = options.identity;
    std::vector<std::shared_ptr<securityTransport>> security;
    if (options.enableTls) {
        auto tls = tls::tlsTransport::create(key);
        if (!tls) return tls.error();
        security.push_back(*tls);
    }
    if (options.enableNoise) {
        auto noise = noise::noiseTransport::create(key);
        if (!noise) return noise.error();
        security.push_back(*noise);
    }
    // With both options off no connection could be secured, so the build is refused before a
    // thread is started.
    if (security.empty()) return make_error_code(boost::system::errc::invalid_argument);

    yamux::config muxing;
    muxing.maxStreams = options.maxStreamsPerConnection;
    std::vector<std::shared_ptr<muxerFactory>> muxers{std::make_shared<yamux::muxer>(muxing)};
    auto up = std::make_shared<upgrader>(key.peerId(), std::move(security), std::move(muxers));

    auto net = networkThread::start();
    auto core = basicHost::create(net->getExecutor(), key, options.config);
    core->setUpgrader(up);
    core->addTransport(std::make_shared<tcp::tcpTransport>(net->getExecutor(), up));
    if (options.enableWebsocket) {
        auto websocket = ws::websocketTransport::create(net->getExecutor(), up, options.websocket);
        if (!websocket) {
            // The thread is already running and no host object has been made to stop it, so it is
            // stopped here.
            net->stop();
            return websocket.error();
        }
        core->addTransport(*websocket);
    }
    if (options.enableQuic) {
        auto quic = quic::quicTransport::create(net->getExecutor(), key, options.quic);
        if (!quic) {
            net->stop();
            return quic.error();
        }
        core->addTransport(*quic);
    }
    auto h = std::make_shared<host>(net, core, options.maxHandlerThreads);

    // Listening belongs on the network thread, so the coroutine is run there and its error brought
    // back.
    auto ec = net->call<error_code>(
        [core, addresses = options.listenAddresses] { return startListening(core, addresses); },
        make_error_code(hostErrc::closed));
    if (ec) {
        h->close();
        return ec;
    }
    return h;
}

}  // namespace p2p
