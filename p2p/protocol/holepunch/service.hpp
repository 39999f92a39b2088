#pragma once
// The direct connection upgrade through relay (DCUtR,
// https://github.com/libp2p/specs/blob/master/relay/DCUtR.md), both roles.
//
// A relayed connection has a dialling side (A in the libp2p DCUtR spec) and a receiving side (B).
// B, on every inbound relayed connection (asyncUpgrade, started by itself):
//   1. waits for identify on the peer (bounded), and stops if a direct connection exists;
//   2. dials A's public addresses, if A announces any: A may simply be reachable;
//   3. opens a /libp2p/dcutr stream over the relayed connection, sends CONNECT with our
//      addresses and times the round trip to A's CONNECT; sends SYNC;
//   4. waits half the round trip, then punches towards A's addresses as the server;
//   5. on failure goes back to 3, for maxAttempts in all.
// A, on each /libp2p/dcutr stream over a relayed connection it dialled: answers CONNECT
// with its own addresses, waits for SYNC, then punches towards B's addresses at once as
// the client (puncher.hpp has what each role does per transport).
// A direct connection that results joins the swarm like any other; the relayed one stays
// until the application closes it.
//
// Contract: network thread only; coroutines hold the service, and so does the host's swarm
// until it closes. close() (also when the host closes) unregisters from the host and ends
// running attempts; exchanges in flight then end with errc::closed or the stream's error.

#include "p2p/core/async_host.hpp"
#include "p2p/protocol/holepunch/addresses.hpp"
#include "p2p/protocol/holepunch/message.hpp"
#include "p2p/protocol/holepunch/puncher.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace p2p::holepunch {

struct serviceOptions {
    // Which of our own addresses we offer.
    std::function<bool(const multiaddr&)> acceptOwnAddress = isPunchable;
    // Addresses that port mapping made for us, asked for at every offer.
    std::function<std::vector<multiaddr>()> mappedAddresses;
    // A whole exchange on one stream (go-libp2p's StreamTimeout).
    std::chrono::steady_clock::duration streamTimeout = std::chrono::minutes(1);
    // How long one attempt's punches have to produce a connection.
    std::chrono::steady_clock::duration punchTimeout = std::chrono::seconds(5);
    // How long a plain dial to the peer's public addresses may take before punching.
    std::chrono::steady_clock::duration directDialTimeout = std::chrono::seconds(5);
    // How long the receiving side waits for identify on a new relayed connection.
    std::chrono::steady_clock::duration identifyWait = std::chrono::seconds(5);
    // The DCUtR spec's three: the first try and two retries.
    int maxAttempts = 3;
};

// What one hole punch came to, as observers hear it.
struct outcome {
    peerId peer;
    role side = role::server;  // server: we received the relayed connection
    error_code ec;             // none: a direct connection to the peer exists
    int attempts = 0;          // DCUtR exchanges made (0: none was needed or possible)
};

class service : public std::enable_shared_from_this<service> {
public:
    // Registers the stream handler and the connection observer on `host`.
    static std::shared_ptr<service> create(std::shared_ptr<asyncHost> host, std::vector<puncherPtr> punchers,
                                           serviceOptions options = {});

    // B's procedure towards `peer`, over a relayed connection to it. Started by itself for
    // every inbound relayed connection. errc::inProgress while one runs for the peer.
    awaitable<error_code> asyncUpgrade(peerId peer);

    // Observers run on the network thread after every hole punch, either role; must not block.
    using outcomeObserver = std::function<void(const outcome&)>;
    uint64_t addObserver(outcomeObserver observer);
    void removeObserver(uint64_t token);

    // Our addresses as a CONNECT would offer them now.
    std::vector<multiaddr> offered() const;

    void close();

private:
    service(std::shared_ptr<asyncHost> host, std::vector<puncherPtr> punchers, serviceOptions options);
    void start();

    struct exchange {
        error_code ec;
        std::vector<multiaddr> targets;
        std::chrono::steady_clock::duration rtt{};
    };

    bool hasDirectConnection(const peerId& peer) const;
    bool dialable(const multiaddr& address) const;
    puncherPtr puncherFor(const multiaddr& address) const;
    void onConnection(connectionEvent event, const connectionInfo& info);
    void report(outcome o);

    static awaitable<void> upgradeDetached(std::shared_ptr<service> self, peerId peer);
    static awaitable<exchange> initiate(std::shared_ptr<service> self, peerId peer);
    static awaitable<void> respond(std::shared_ptr<service> self, incomingStream in);
    static awaitable<bool> punch(std::shared_ptr<service> self, peerId peer, std::vector<multiaddr> targets,
                                 role r, std::chrono::steady_clock::duration timeout);
    static awaitable<void> punchOne(std::shared_ptr<service> self, std::shared_ptr<punchAttempt> attempt,
                                    std::shared_ptr<size_t> pending, puncherPtr p, multiaddr target,
                                    peerId peer, role r);

    std::shared_ptr<asyncHost> host_;
    std::vector<puncherPtr> punchers_;
    serviceOptions options_;
    uint64_t connectionObserver_ = 0;
    std::unordered_set<peerId> upgrading_;
    // Attempts running, by peer: a direct connection to the peer ends them.
    std::unordered_multimap<peerId, std::weak_ptr<punchAttempt>> attempts_;
    std::map<uint64_t, outcomeObserver> observers_;
    uint64_t nextObserver_ = 1;
    bool closed_ = false;
};

}  // namespace p2p::holepunch
