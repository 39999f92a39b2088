#pragma once
// Our own addresses as remote peers report seeing them (identify's observedAddr). Behind a
// NAT this is how a host learns its public address and port, which hole punching sends to
// the peer it punches towards. No I/O; thread-safe (one mutex), so the host's callers can
// read it while the network thread records.

#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

#include <mutex>
#include <vector>

namespace p2p::identify {

class observedAddresses {
public:
    // Distinct addresses kept; a peer cannot flood the table with invented ones.
    static constexpr size_t maxAddresses = 32;
    // Distinct observers counted per address; beyond this one more changes no ranking.
    static constexpr size_t maxObservers = 16;

    // Records that `observer` saw us at `address`. Relayed addresses say nothing about our
    // own reachability and are ignored. When the table is full, the address with the fewest
    // observers (then the one seen longest ago) makes room.
    void record(const peerId& observer, const multiaddr& address);

    struct entry {
        multiaddr address;
        size_t observers = 0;
    };
    // Every address, the ones most peers agree on first (then the most recently seen).
    std::vector<entry> entries() const;
    std::vector<multiaddr> addresses() const;

private:
    struct slot {
        multiaddr address;
        std::vector<peerId> observers;
        uint64_t order = 0;  // when it was last seen: higher is more recent
    };

    mutable std::mutex mutex_;
    std::vector<slot> slots_;
    uint64_t counter_ = 0;
};

}  // namespace p2p::identify
