#pragma once
// The host on the network thread: the swarm plus identify (asked on every new connection,
// answered for every peer, pushed when our addresses or protocols change), ping, and the
// peer store those fill. Stack protocols (relay, hole punching) use it through the contract
// they take (p2p/core/async_host.hpp); applications use the blocking facade (p2p/blocking).
//
// Contract: network thread only, except id(), key() and peers() (immutable or locked).
// Coroutines hold the host. close() closes the swarm; later calls fail with hostErrc::closed.

#include "p2p/core/async_host.hpp"
#include "p2p/crypto/private_key.hpp"
#include "p2p/host/peer_store.hpp"
#include "p2p/host/swarm.hpp"
#include "p2p/protocol/identify/service.hpp"
#include "p2p/upgrader/upgrader.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace p2p {

// What identify announces as our agent unless the application names itself (with its version).
inline constexpr std::string_view defaultAgentVersion = "moravine-p2p";

struct hostConfig {
    std::string agentVersion = std::string(defaultAgentVersion);
    swarmOptions swarm;
    // How long opening a stream may spend dialling a peer we have no connection to.
    std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(15);
    std::chrono::steady_clock::duration identifyTimeout = identify::identifyService::streamTimeout;
};

class basicHost final : public asyncHost, public std::enable_shared_from_this<basicHost> {
public:
    // Builds the host and registers identify, identify push and ping.
    static std::shared_ptr<basicHost> create(executor ex, privateKey key, hostConfig config);

    const peerId& id() const override { return id_; }
    const privateKey& key() const override { return key_; }
    const hostConfig& config() const { return config_; }
    const std::shared_ptr<swarm>& network() const { return network_; }
    const std::shared_ptr<peerStore>& peers() const { return peers_; }
    identify::identifyService& identify() { return *identify_; }
    executor getExecutor() const override { return network_->getExecutor(); }

    void addTransport(transportPtr t) override { network_->addTransport(std::move(t)); }
    // The upgrader the host's stream transports share (TCP). Stack protocols that make
    // connections outside a transport (relay circuits, hole-punched sockets) upgrade with it.
    void setUpgrader(upgraderPtr up) { upgrader_ = std::move(up); }
    const upgraderPtr& upgrader() const { return upgrader_; }
    result<multiaddr> listen(const multiaddr& address);
    // Our listen addresses with wildcards expanded to the interface addresses, then those of
    // the address sources (port mappings), each once.
    std::vector<multiaddr> listenAddresses() const override;
    std::vector<multiaddr> boundAddresses() const override { return network_->listenAddresses(); }
    std::vector<multiaddr> observedAddresses() const override;
    std::vector<multiaddr> knownAddresses(const peerId& peer) const override;
    // More addresses we can be reached at, asked for whenever our addresses are read. The
    // source must be thread-safe and must not block.
    using addressSource = std::function<std::vector<multiaddr>()>;
    void addAddressSource(addressSource source) { addressSources_.push_back(std::move(source)); }
    // Tells connected peers (identify push) that our addresses changed.
    void addressesChanged() { schedulePush(); }

    // Connects (or finds a connection), records the peer's addresses, then waits until
    // identify has run on it, within the same time limit: callers next look at the peer's
    // protocols or open streams. A slow identify does not fail the connection. With only
    // relayed connections open and direct addresses given, a direct connection is dialled.
    awaitable<std::tuple<error_code, connectionPtr>> asyncConnect(peerId peer,
                                                                  std::vector<multiaddr> addresses,
                                                                  duration timeout) override;
    awaitable<std::tuple<error_code, connectionPtr>> asyncDial(peerId peer, std::vector<multiaddr> addresses,
                                                               duration timeout) override;
    std::vector<connectionInfo> connectionsToPeer(const peerId& peer) const override;
    error_code addConnection(connectionPtr conn) override;
    void protectPeer(const peerId& peer) override;
    void unprotectPeer(const peerId& peer) override;
    // A negotiated stream to `peer`, dialling its known addresses first if not connected.
    awaitable<std::tuple<error_code, openedStream>> asyncNewStream(
        peerId peer, std::vector<std::string> protocols) override;
    awaitable<std::tuple<error_code, openedStream>> asyncNewStreamNoDial(
        peerId peer, std::vector<std::string> protocols) override;
    awaitable<std::tuple<error_code, openedStream>> asyncNewStreamOn(
        uint64_t connectionId, std::vector<std::string> protocols) override;
    // One ping round trip on a fresh stream.
    awaitable<std::tuple<error_code, std::chrono::steady_clock::duration>> asyncPing(peerId peer);
    // Returns once identify has finished (either way) on every current connection to `peer`,
    // or after `timeout`.
    awaitable<void> asyncWaitIdentified(peerId peer, duration timeout) override;

    void setHandler(std::string protocol, streamHandler handler) override;
    void removeHandler(std::string_view protocol) override;

    uint64_t addConnectionObserver(connectionObserver observer) override;
    void removeConnectionObserver(uint64_t token) override;

    // Called on the network thread after a peer's identify answer (push = false) or push
    // (push = true) went into the peer store. Must not block.
    using identifyObserver = std::function<void(const peerId& peer, bool push)>;
    uint64_t addIdentifyObserver(identifyObserver observer);
    void removeIdentifyObserver(uint64_t token);

    void close();
    bool isClosed() const override { return closed_; }

private:
    basicHost(executor ex, privateKey key, hostConfig config);
    void start();

    identify::identifyInfo localInfo() const;
    void onConnection(connectionEvent event, const connectionInfo& info, const connectionPtr& conn);
    void remember(const peerId& peer, const identify::identifyInfo& info, bool push);
    void finishIdentify(uint64_t connectionId);
    void schedulePush();

    static awaitable<void> identifyConnection(std::shared_ptr<basicHost> self, connectionInfo info,
                                              connectionPtr conn);
    static awaitable<void> answerIdentify(std::shared_ptr<basicHost> self, incomingStream in);
    static awaitable<void> takePush(std::shared_ptr<basicHost> self, incomingStream in);
    static awaitable<void> answerPing(incomingStream in);

    privateKey key_;
    peerId id_;
    hostConfig config_;
    std::shared_ptr<swarm> network_;
    std::shared_ptr<peerStore> peers_;
    std::shared_ptr<identify::identifyService> identify_;
    upgraderPtr upgrader_;
    std::vector<addressSource> addressSources_;
    // Connections whose identify is still running, with the timers of those waiting on it.
    std::map<uint64_t, std::vector<std::shared_ptr<asio::steady_timer>>> identifying_;
    std::map<uint64_t, identifyObserver> identifyObservers_;
    uint64_t nextObserverId_ = 1;
    bool pushScheduled_ = false;
    bool closed_ = false;
};

}  // namespace p2p
