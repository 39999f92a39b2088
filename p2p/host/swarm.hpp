#pragma once
// The swarm: the host's table of listeners and connections, and the place where streams
// meet protocols.
//
// - Dials: every dialable address of a peer in parallel, the first upgraded connection wins
//   and the others are closed as they finish; an open connection is reused.
// - Listens through the transports and takes every upgraded inbound connection.
// - Inbound streams: multistream-select against the registered handlers within
//   negotiationTimeout, then the handler runs (a coroutine on the network thread).
// - Outbound streams: opened on the best connection (direct before relayed) and negotiated.
// - Limits: connections per peer, inbound streams per connection, per peer and per source
//   host, and trimming
//   of the whole table between the water marks (connection_manager.hpp).
// - Observers hear of every connection opened and closed (identify, relay, hole punching).
//
// Contract: network thread only (the executor given at construction), no locks; every
// coroutine holds the swarm. close() ends everything; what is still pending then finishes
// with errors and whatever connects late is closed at once.

#include "p2p/core/address_prefix.hpp"
#include "p2p/core/stream_handler.hpp"
#include "p2p/core/timeout.hpp"
#include "p2p/core/transport.hpp"
#include "p2p/host/connection_manager.hpp"
#include "p2p/host/counted_stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace p2p {

struct swarmOptions {
    // A peer that opens more connections than this gets the extra ones closed.
    size_t maxConnectionsPerPeer = 8;
    // Inbound streams one connection may hold open at once; more are reset.
    size_t maxInboundStreamsPerConnection = 512;
    // Inbound streams one peer may hold open at once over all its connections; more are
    // reset. Without it a peer multiplies the per-connection limit by opening connections.
    size_t maxInboundStreamsPerPeer = 512;
    // Inbound streams one source host (an IPv4 address, an IPv6 /64) may hold open at once
    // over its direct connections, whatever peer identities it shows; more are reset. New
    // identities cost nothing, so the share per peer alone does not bound one host.
    size_t maxInboundStreamsPerSource = 512;
    // Addresses one connect dials at once; the rest of a longer list is ignored, so a peer
    // (or a record) listing thousands of addresses cannot make us open thousands of sockets.
    size_t maxDialAddresses = 32;
    // How long a stream may take to agree on its protocol.
    std::chrono::steady_clock::duration negotiationTimeout = std::chrono::seconds(10);
    trimLimits trim;
    // How often the table is checked against the high-water mark besides on every new
    // connection (connections in their grace period can only be trimmed later).
    std::chrono::steady_clock::duration trimInterval = std::chrono::seconds(30);
};

class swarm : public std::enable_shared_from_this<swarm> {
public:
    swarm(executor ex, peerId local, swarmOptions options = {});

    executor getExecutor() const { return executor_; }
    const peerId& localPeer() const { return local_; }
    const swarmOptions& options() const { return options_; }

    // Transports are tried in the order added, for listening and dialling alike.
    void addTransport(transportPtr t);
    const std::vector<transportPtr>& transports() const { return transports_; }

    // Starts listening; returns the address actually bound (a port 0 resolved).
    result<multiaddr> listen(const multiaddr& address);
    // The listeners' bound addresses, unexpanded (0.0.0.0 stays).
    std::vector<multiaddr> listenAddresses() const;

    // Connects to `peer`, or returns an open connection to it. Addresses may end in
    // /p2p/<peer>; addresses of other peers and those no transport can dial are skipped, and
    // at most maxDialAddresses of the rest are dialled.
    // Errors: hostErrc::dialSelf, noAddresses, closed; asio::error::timed_out; otherwise the
    // error of the first address that failed.
    // With `forceNew`, dials even when a connection is open (hole punching adds a direct
    // connection beside a relayed one) and fails with hostErrc::connectionLimit rather than
    // fall back to an open connection.
    awaitable<std::tuple<error_code, connectionPtr>> asyncConnect(peerId peer,
                                                                  std::vector<multiaddr> addresses,
                                                                  std::chrono::steady_clock::duration timeout,
                                                                  bool forceNew = false);

    // Opens a stream on an existing connection to `peer` and negotiates one of `protocols`
    // (in our order of preference). hostErrc::noConnection when there is none.
    awaitable<std::tuple<error_code, openedStream>> asyncNewStream(peerId peer,
                                                                   std::vector<std::string> protocols);
    // The same on one given connection.
    awaitable<std::tuple<error_code, openedStream>> asyncNewStreamOn(uint64_t connectionId,
                                                                     std::vector<std::string> protocols);

    void setHandler(std::string protocol, streamHandler handler);
    void removeHandler(std::string_view protocol);
    std::vector<std::string> protocols() const;

    std::vector<connectionInfo> connections() const;
    std::vector<connectionInfo> connectionsToPeer(const peerId& peer) const;
    connectionPtr connectionById(uint64_t id) const;
    // Closes one connection (its streams end with it); false when it is not open.
    bool closeConnection(uint64_t id);
    void closePeer(const peerId& peer);

    // Trimming spares every connection to a protected peer.
    void protectPeer(const peerId& peer);
    void unprotectPeer(const peerId& peer);

    // Observers run on the network thread, in the order added; they must not block.
    uint64_t addObserver(connectionObserver observer);
    void removeObserver(uint64_t token);

    // Takes a connection made elsewhere (a relayed circuit, a hole-punched socket) into
    // the table, as if a transport had produced it.
    error_code addConnection(connectionPtr conn);

    // Closes listeners and connections and refuses new ones. Idempotent.
    void close();
    bool isClosed() const { return closed_; }

    // Checks the table against the water marks now.
    void trim();

private:
    struct liveConnection {
        connectionPtr conn;
        connectionInfo info;
        std::shared_ptr<streamCounters> counters = std::make_shared<streamCounters>();
    };
    using entryPtr = std::shared_ptr<liveConnection>;

    struct dialState;

    result<entryPtr> insert(connectionPtr conn);
    void erase(const entryPtr& entry);
    void notify(connectionEvent event, const entryPtr& entry);
    connectionInfo snapshot(const liveConnection& entry) const;
    entryPtr bestConnection(const peerId& peer) const;
    size_t inboundStreamsOf(const peerId& peer) const;
    size_t inboundStreamsFrom(const entryPtr& entry) const;
    void startTrimTimer();

    awaitable<void> acceptConnections(std::shared_ptr<swarm> self, listenerPtr l);
    awaitable<void> acceptStreams(std::shared_ptr<swarm> self, entryPtr entry);
    awaitable<void> handleStream(std::shared_ptr<swarm> self, entryPtr entry, muxedStreamPtr stream);
    awaitable<void> dialOne(std::shared_ptr<swarm> self, std::shared_ptr<dialState> state, size_t index,
                            transportPtr t, multiaddr address, peerId peer);
    awaitable<std::tuple<error_code, openedStream>> negotiate(std::shared_ptr<swarm> self, entryPtr entry,
                                                              std::vector<std::string> protocols);
    awaitable<void> trimLoop(std::shared_ptr<swarm> self);

    executor executor_;
    peerId local_;
    swarmOptions options_;
    std::vector<transportPtr> transports_;
    std::vector<listenerPtr> listeners_;
    std::map<std::string, streamHandler, std::less<>> handlers_;
    std::map<uint64_t, entryPtr> connections_;
    std::unordered_map<peerId, std::vector<entryPtr>> byPeer_;
    // Direct connections by their source host; relayed ones have no source of their own.
    std::map<addressPrefix, std::vector<entryPtr>> bySource_;
    std::set<peerId> protected_;
    std::map<uint64_t, connectionObserver> observers_;
    uint64_t nextConnectionId_ = 1;
    uint64_t nextObserverId_ = 1;
    std::shared_ptr<asio::steady_timer> trimTimer_;
    bool closed_ = false;
};

}  // namespace p2p
