#include "src/peer/peer_host.hpp"

#include "p2p/host/host_builder.hpp"
#include "src/peer/identity.hpp"

namespace moravine {

result<std::shared_ptr<p2p::host>> newPeerHost(const std::filesystem::path& keyPath) {
    auto key = loadIdentity(keyPath);
    if (!key) return key.err();

    p2p::hostOptions options(std::move(*key));
    options.listenAddresses = {p2p::multiaddr::fromString(peerTcpListenAddress).value(),
                               p2p::multiaddr::fromString(peerQuicListenAddress).value()};
    options.enableQuic = true;
    options.enableTls = true;
    options.enableNoise = true;
    options.config.swarm.trim.lowWater = peerConnectionsLowWater;
    options.config.swarm.trim.highWater = peerConnectionsHighWater;

    auto built = p2p::newHost(std::move(options));
    if (!built) return error::fromCode(built.error());
    return std::move(*built);
}

}  // namespace moravine
