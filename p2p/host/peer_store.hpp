#pragma once
// What the host knows about other peers: addresses to dial, protocols and versions from
// identify, public keys. In memory only. Thread-safe (one mutex): the network thread writes
// while application threads read.
//
// Everything is bounded: per peer (addresses, protocols, text lengths) and in total (peers);
// when full, the peer updated longest ago is forgotten.

#include "p2p/crypto/peer_id.hpp"
#include "p2p/crypto/public_key.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace p2p {

struct peerRecord {
    std::vector<multiaddr> addresses;  // most recently learned first
    std::vector<std::string> protocols;
    std::optional<std::string> agentVersion;
    std::optional<std::string> protocolVersion;
    std::optional<publicKey> key;
};

class peerStore {
public:
    static constexpr size_t maxPeers = 4096;
    static constexpr size_t maxAddressesPerPeer = 64;
    static constexpr size_t maxProtocolsPerPeer = 256;
    // Longer protocol ids and version texts are dropped (protocol ids) or cut (versions).
    static constexpr size_t maxTextLength = 256;

    // Adds addresses in front of the known ones (duplicates move to the front); the oldest
    // fall off beyond the bound.
    void addAddresses(const peerId& peer, const std::vector<multiaddr>& addresses);
    // Replaces the peer's addresses.
    void setAddresses(const peerId& peer, const std::vector<multiaddr>& addresses);
    std::vector<multiaddr> addresses(const peerId& peer) const;

    void setProtocols(const peerId& peer, const std::vector<std::string>& protocols);
    std::vector<std::string> protocols(const peerId& peer) const;
    bool supports(const peerId& peer, std::string_view protocol) const;

    void setAgentVersion(const peerId& peer, std::string_view agent);
    void setProtocolVersion(const peerId& peer, std::string_view version);
    // Stored only when it is the key of `peer`; returns whether it was.
    bool setPublicKey(const peerId& peer, const publicKey& key);

    std::optional<peerRecord> get(const peerId& peer) const;
    std::vector<peerId> peers() const;
    void remove(const peerId& peer);

private:
    struct entry {
        peerRecord record;
        uint64_t touched = 0;
    };
    // The peer's entry, created (evicting the stalest peer if full) and marked as updated.
    entry& touch(const peerId& peer);

    mutable std::mutex mutex_;
    std::unordered_map<peerId, entry> peers_;
    uint64_t clock_ = 0;
};

}  // namespace p2p
