#pragma once
// The host as applications use it: every method may be called from any thread and blocks
// until the network thread has done the work. Stream handlers are blocking code too: each
// incoming stream's handler runs on a thread of its own, at most maxHandlerThreads at once,
// maxHandlerThreadsPerPeer for one remote peer and maxHandlerThreadsPerSource for one source
// host of direct connections (beyond that new streams are reset).
//
// Contract:
// - Never call a blocking method on the network thread (from a coroutine or an observer):
//   it fails with hostErrc::onNetworkThread rather than deadlock.
// - close() (also run by the destructor) closes every listener and connection, which ends
//   every stream; waits up to handlerCloseWait for running handlers to return; then stops
//   and joins the network thread. Later calls fail with hostErrc::closed.
// - The stack's own protocols use core(), the asynchronous host on the network thread.

#include "p2p/blocking/blocking_stream.hpp"
#include "p2p/blocking/handler_threads.hpp"
#include "p2p/blocking/network_thread.hpp"
#include "p2p/host/basic_host.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace p2p {

namespace relay {
class relayClient;
}

using blockingHandler = std::function<void(blockingStream)>;

class host {
public:
    static constexpr size_t defaultMaxHandlerThreads = 1024;
    // One peer's share of the handler threads. A handler usually waits on its remote (a
    // request that has not come yet), so without a share a few peers holding idle streams
    // take every thread and everyone else is refused; 64 leaves room for 16 such peers and
    // is far more than one honest peer runs at once.
    static constexpr size_t defaultMaxHandlerThreadsPerPeer = 64;
    // One source host's share (an IPv4 address, an IPv6 /64), whatever peer identities it
    // shows: new identities are free, so without it one address with 16 identities takes
    // every thread. As much as one peer's share: an honest host runs one or a few peers.
    static constexpr size_t defaultMaxHandlerThreadsPerSource = 64;
    // How long close() waits for handlers still running after their streams ended.
    static constexpr std::chrono::seconds handlerCloseWait{10};

    host(std::shared_ptr<networkThread> net, std::shared_ptr<basicHost> core,
         size_t maxHandlerThreads = defaultMaxHandlerThreads,
         size_t maxHandlerThreadsPerPeer = defaultMaxHandlerThreadsPerPeer,
         size_t maxHandlerThreadsPerSource = defaultMaxHandlerThreadsPerSource);
    ~host();
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    const peerId& id() const { return core_->id(); }

    // Listens on each address in turn; the first failure is returned (earlier listeners stay).
    error_code listen(const std::vector<multiaddr>& addresses);
    // Current listen addresses, 0.0.0.0 expanded to the interface addresses.
    std::vector<multiaddr> listenAddresses() const;

    // Connects to `peer` (reusing an open connection) over any of `addresses`, dialled in
    // parallel; the first to succeed is kept. Returns once identify has run or the time is up.
    // Only relayed connections open and direct addresses given: a direct one is dialled.
    error_code connect(const peerId& peer, const std::vector<multiaddr>& addresses,
                       std::chrono::steady_clock::duration timeout);
    std::vector<connectionInfo> connectionsToPeer(const peerId& peer) const;
    std::vector<connectionInfo> connections() const;
    // Closes one connection by its id; false when it is not open.
    bool closeConnection(uint64_t connectionId);

    // Opens a stream negotiated to one of `protocols` (ours in order of preference), on an
    // open connection to `peer` or after dialling the addresses the peer store knows.
    boost::system::result<blockingStream> newStream(const peerId& peer, std::vector<std::string> protocols);
    void setStreamHandler(std::string protocol, blockingHandler handler);
    void removeStreamHandler(std::string_view protocol);

    // One ping round trip.
    boost::system::result<std::chrono::steady_clock::duration> ping(const peerId& peer);
    // Waits until identify has finished on every open connection to `peer`, or `timeout`.
    void waitForIdentify(const peerId& peer, std::chrono::steady_clock::duration timeout);

    peerStore& peers() const { return *core_->peers(); }
    // Our addresses as other peers reported seeing them, most agreed on first.
    std::vector<multiaddr> observedAddresses() const;

    void close();

    // The circuit relay client the builder attached (reservations go through it); null when
    // the host has none. Set once while the host is built, before it is shared.
    void setRelayClient(std::shared_ptr<relay::relayClient> client) { relayClient_ = std::move(client); }
    const std::shared_ptr<relay::relayClient>& relayClient() const { return relayClient_; }
    // Runs `fn` first thing in close(), on the closing thread (port mappings are removed
    // there while the network still runs). Set while the host is built.
    void addCloser(std::function<void()> fn) { closers_.push_back(std::move(fn)); }
    // Keeps a stack service (the relay service) alive as long as the host.
    void keep(std::shared_ptr<void> service) { kept_.push_back(std::move(service)); }

    // Handler threads running now.
    size_t runningHandlers() const { return handlers_->running(); }
    size_t runningHandlersFor(const peerId& peer) const { return handlers_->runningFor(peer); }
    size_t runningHandlersFrom(const addressPrefix& source) const { return handlers_->runningFrom(source); }

    const std::shared_ptr<basicHost>& core() const { return core_; }
    const std::shared_ptr<networkThread>& thread() const { return net_; }

private:
    template <class T>
    T onNetwork(std::function<T()> fn, T aborted) const;

    std::shared_ptr<networkThread> net_;
    std::shared_ptr<basicHost> core_;
    std::shared_ptr<handlerThreads> handlers_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<relay::relayClient> relayClient_;
    std::vector<std::function<void()>> closers_;
    std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace p2p
