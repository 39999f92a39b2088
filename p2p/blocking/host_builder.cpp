/*
 * Assembles a running host in stages, from the parts that can fail cheaply to those that depend on
 * a live network. Security transports come first, then the network thread, then a core given its
 * transports, and finally the blocking host around both. TCP, WebSocket, the relay client and hole
 * punching share one upgrader, while QUIC is built from the identity key directly. Listening and
 * the optional services run as coroutines on the network thread, with the building thread waiting
 * for each.
 */
#include "p2p/blocking/host_builder.hpp"

#include "p2p/blocking/relay_host.hpp"
#include "p2p/host/errors.hpp"
#include "p2p/muxer/yamux/muxer.hpp"
#include "p2p/protocol/holepunch/attach.hpp"
#include "p2p/security/noise/transport.hpp"
#include "p2p/security/tls/tls_transport.hpp"
#include "p2p/transport/quic/transport.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"
#include "p2p/transport/websocket/ws_transport.hpp"
#include "p2p/upgrader/upgrader.hpp"

namespace p2p {

namespace {

// The coroutine starts lazily, so its parameters are values that live in its frame until the
// network thread runs it. With three addresses of which the second fails, the first stays bound
// and the third is never tried; an empty list succeeds.
awaitable<error_code> startListening(std::shared_ptr<basicHost> core, std::vector<multiaddr> addresses) {
    for (const auto& a : addresses) {
        auto bound = core->listen(a);
        if (!bound) co_return bound.error();
    }
    co_return error_code{};
}

// Wraps a plain function as a coroutine, because call() takes only operations that return an
// awaitable.
template <class T>
awaitable<T> now(std::function<T()> fn) {
    co_return fn();
}

// Starts mapping the ports we listen on; the mapped addresses join ours and peers hear of
// every change. The mapper goes when the host closes.
void startPortMapping(host& h, nat::portMapperOptions options) {
    std::weak_ptr<basicHost> weak = h.core();
    auto net = h.thread();
    auto mapper = std::shared_ptr<nat::portMapper>(nat::portMapper::start(
        h.listenAddresses(),
        [weak, net](const std::vector<multiaddr>&) {
            // The callback only posts, so the core is touched on its own thread. The lock yields
            // null once the core is gone, and after stop() the post is dropped.
            net->post([weak] {
                if (auto core = weak.lock()) core->addressesChanged();
            });
        },
        std::move(options)));
    // The core sees the mapper weakly and the closer below owns it; once the mapper is gone this
    // source adds no addresses.
    std::weak_ptr<nat::portMapper> source = mapper;
    // The bool is a placeholder: call() needs a value to return even when it is aborted.
    net->call<bool>(
        [core = h.core(), source] {
            return now<bool>([core, source] {
                core->addAddressSource([source] {
                    auto m = source.lock();
                    return m ? m->externalAddresses() : std::vector<multiaddr>{};
                });
                return true;
            });
        },
        false);
    h.addCloser([mapper] { mapper->close(); });
}

}  // namespace

boost::system::result<std::shared_ptr<host>> newHost(hostOptions options) {
    // Refers into options, so the identity must not be moved out while the transports below still
    // read it.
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
    // With both protocols off the build is refused here, before there is a thread to stop.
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
            // The thread already runs and no host owns it yet, so a failing return has to stop it.
            net->stop();
            return websocket.error();
        }
        core->addTransport(*websocket);
    }
    // Stays null when QUIC is off, and hole punching is then handed the null pointer.
    std::shared_ptr<quic::quicTransport> quicTransport;
    if (options.enableQuic) {
        auto quic = quic::quicTransport::create(net->getExecutor(), key, options.quic);
        if (!quic) {
            net->stop();
            return quic.error();
        }
        quicTransport = *quic;
        core->addTransport(quicTransport);
    }
    auto h = std::make_shared<host>(net, core, options.maxHandlerThreads, options.maxHandlerThreadsPerPeer,
                                    options.maxHandlerThreadsPerSource);

    auto ec = net->call<error_code>(
        [core, addresses = options.listenAddresses] { return startListening(core, addresses); },
        make_error_code(hostErrc::closed));
    if (ec) {
        // Releases the listeners bound before the failing address and stops the thread.
        h->close();
        return ec;
    }

    // Services are attached only after listening succeeded, so a failed listen has none to undo.
    if (options.enableRelayClient) h->setRelayClient(relay::enableClient(*h, up, options.relayClient));
    if (options.relayService) h->keep(relay::enableService(*h, *options.relayService));
    if (options.enablePortMapping) startPortMapping(*h, std::move(options.portMapping));
    if (options.enableHolePunching) {
        net->call<bool>(
            [core, up, quicTransport, punching = options.holePunching] {
                return now<bool>([core, up, quicTransport, punching] {
                    holepunch::attachService(core, up, quicTransport, punching);
                    return true;
                });
            },
            false);
    }
    return h;
}

}  // namespace p2p
