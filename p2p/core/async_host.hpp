#pragma once
// The host as the stack's own protocols see it (relay, hole punching): what they may ask of
// the node they run on, without knowing how it keeps its connections. basicHost implements
// it; a protocol service takes one in its constructor and registers its handlers and
// observers there.
//
// Contract: network thread only, like everything it hands out; a coroutine it returns keeps
// alive what it works on. Once the host closed, handlers and observers are no longer called
// and new connections and streams fail.

#include "p2p/core/connection_info.hpp"
#include "p2p/core/stream_handler.hpp"
#include "p2p/core/timeout.hpp"
#include "p2p/core/transport.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace p2p {

class privateKey;

class asyncHost {
public:
    using duration = std::chrono::steady_clock::duration;

    virtual ~asyncHost() = default;

    virtual const peerId& id() const = 0;
    // Our identity key, for signing what we hand out (relay vouchers).
    virtual const privateKey& key() const = 0;
    virtual executor getExecutor() const = 0;
    virtual bool isClosed() const = 0;

    // Our addresses as we announce them: listen addresses with wildcards expanded to the
    // interface addresses, then mapped ones.
    virtual std::vector<multiaddr> listenAddresses() const = 0;
    // The listeners' addresses as bound (0.0.0.0 stays; the ports are ours, not a mapping's).
    virtual std::vector<multiaddr> boundAddresses() const = 0;
    // Our addresses as other peers reported seeing them, most agreed on first.
    virtual std::vector<multiaddr> observedAddresses() const = 0;
    // The addresses we know for `peer` (identify, earlier connects).
    virtual std::vector<multiaddr> knownAddresses(const peerId& peer) const = 0;

    // Dialling and listening goes through the transports in the order added.
    virtual void addTransport(transportPtr t) = 0;
    // Connects (or finds a connection), remembers the addresses, then waits until identify
    // has run on it within the same time limit.
    virtual awaitable<std::tuple<error_code, connectionPtr>> asyncConnect(peerId peer,
                                                                          std::vector<multiaddr> addresses,
                                                                          duration timeout) = 0;
    // Connects (or finds a connection) and returns at once, without identify or remembering.
    virtual awaitable<std::tuple<error_code, connectionPtr>> asyncDial(peerId peer,
                                                                       std::vector<multiaddr> addresses,
                                                                       duration timeout) = 0;
    // Returns once identify has finished on every current connection to `peer`, or after
    // `timeout`.
    virtual awaitable<void> asyncWaitIdentified(peerId peer, duration timeout) = 0;
    virtual std::vector<connectionInfo> connectionsToPeer(const peerId& peer) const = 0;
    // Takes a connection made outside a transport (a relayed circuit, a punched socket) as
    // if a transport had produced it.
    virtual error_code addConnection(connectionPtr conn) = 0;
    // Trimming spares every connection to a protected peer.
    virtual void protectPeer(const peerId& peer) = 0;
    virtual void unprotectPeer(const peerId& peer) = 0;

    // A negotiated stream to `peer`, dialling its known addresses first if not connected.
    virtual awaitable<std::tuple<error_code, openedStream>> asyncNewStream(
        peerId peer, std::vector<std::string> protocols) = 0;
    // The same over an open connection only: fails with hostErrc::noConnection without one.
    virtual awaitable<std::tuple<error_code, openedStream>> asyncNewStreamNoDial(
        peerId peer, std::vector<std::string> protocols) = 0;
    // The same on one given connection.
    virtual awaitable<std::tuple<error_code, openedStream>> asyncNewStreamOn(
        uint64_t connectionId, std::vector<std::string> protocols) = 0;
    virtual void setHandler(std::string protocol, streamHandler handler) = 0;
    virtual void removeHandler(std::string_view protocol) = 0;

    // Observers hear of every connection opened and closed, on the network thread, in the
    // order added; they must not block.
    virtual uint64_t addConnectionObserver(connectionObserver observer) = 0;
    virtual void removeConnectionObserver(uint64_t token) = 0;
};

using asyncHostPtr = std::shared_ptr<asyncHost>;

}  // namespace p2p
