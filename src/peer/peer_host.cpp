/*
 * Builds a peer's libp2p host from a key file: newPeerHost loads or creates the identity,
 * peerHostOptions wraps it in the listening and connection settings, and the host is made from
 * those. If the key or the host fails, the caller gets an error in place of a host.
 */
#include "src/peer/peer_host.hpp"

#include "src/peer/identity.hpp"
#include "src/util/version.hpp"

namespace moravine {

p2p::hostOptions peerHostOptions(p2p::privateKey identity) {
    p2p::hostOptions options(std::move(identity));
    // value() presumes that both addresses parse, so a changed one must remain a valid multiaddr.
    options.listenAddresses = {p2p::multiaddr::fromString(peerTcpListenAddress).value(),
                               p2p::multiaddr::fromString(peerQuicListenAddress).value()};
    options.config.agentVersion = agentVersion();
    options.enableQuic = true;
    options.enableTls = true;
    options.enableNoise = true;
    options.config.swarm.trim.lowWater = peerConnectionsLowWater;
    options.config.swarm.trim.highWater = peerConnectionsHighWater;
    // Reservations are made on request only (connectRelay); reachability is not forced.
    options.enableRelayClient = true;
    options.enableHolePunching = true;
    options.enablePortMapping = true;
    return options;
}

result<std::shared_ptr<p2p::host>> newPeerHost(const std::filesystem::path& keyPath) {
    auto key = loadIdentity(keyPath);
    if (!key) return key.err();
    // The private key is moved into the options here, so `key` must not be used afterwards.
    auto built = p2p::newHost(peerHostOptions(std::move(*key)));
    if (!built) return error::fromCode(built.error());
    return std::move(*built);
}

}  // namespace moravine
