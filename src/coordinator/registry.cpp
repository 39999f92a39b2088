/*
 * Checks the fields of a create request and builds the record from them, without touching a table
 * or drawing a code. redisRegistry::create calls newTransfer first, then adds the capability and
 * the code its script stored. The create route passes the finished record to transferBytes and
 * charges the client's budget in KiB, rounded up.
 */
#include "src/coordinator/registry.hpp"

#include "p2p/crypto/peer_id.hpp"
#include "src/files/files.hpp"

namespace moravine {

namespace {

bool addressesWithinBounds(const std::vector<std::string>& addresses) {
    if (addresses.size() > maxAddressCount) return false;
    for (const auto& a : addresses)
        if (a.size() > maxAddressBytes) return false;
    return true;
}

}  // namespace

size_t transferBytes(const transfer& t) {
    size_t bytes = 512 + t.Code.size() * 2 + t.PeerID.size() + t.Name.size() + t.SHA256.size() +
                   t.Encoding.size() + t.Capability.size();
    // Two addresses of 100 bytes add 264.
    for (const auto& a : t.Addresses) bytes += 32 + a.size();
    return bytes;
}

// Drops the fraction of a second: 10.9 s after the epoch gives 10.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

result<transfer> newTransfer(const std::string& peerID, const std::vector<std::string>& addresses,
                             const std::string& name, int64_t size, const std::string& sha256,
                             const std::string& encoding, int64_t originalSize,
                             std::chrono::system_clock::time_point now) {
    if (peerID.empty() || name.empty() || addresses.empty() || size < 0)
        return error("missing transfer metadata");
    if (peerID.size() > maxPeerIDBytes || !p2p::peerId::fromString(peerID)) return error("invalid peer ID");
    if (!sha256.empty() && sha256.size() != 64) return error("invalid SHA-256");
    std::string enc = encoding.empty() ? "identity" : encoding;
    if (enc != "identity" && enc != "gzip") return error("invalid encoding");
    // The bound applies to the shortened name, so a longer input passes if what remains fits.
    std::string shortName = lastPathElement(name);
    if (shortName.size() > maxNameBytes || !addressesWithinBounds(addresses))
        return error(registryErrc::invalidMetadata);

    transfer t;
    t.PeerID = peerID;
    t.Addresses = addresses;
    t.Name = std::move(shortName);
    t.Size = size;
    t.SHA256 = sha256;
    t.Encoding = std::move(enc);
    // Zero means no separate original size was given.
    t.OriginalSize = originalSize == 0 ? size : originalSize;
    // Without a digest the record starts unready, and finalize sets Ready later.
    t.Ready = !sha256.empty();
    t.CreatedAt = unixSeconds(now);
    // The lifetime is whole seconds, so this is exactly CreatedAt + 1800.
    t.ExpiresAt = unixSeconds(now + transferLifetime);
    t.Claimed = false;
    return t;
}

}  // namespace moravine
