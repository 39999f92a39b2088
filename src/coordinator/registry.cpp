#include "src/coordinator/registry.hpp"

#include "p2p/crypto/peer_id.hpp"
#include "src/coordinator/random.hpp"
#include "src/util/constant_time.hpp"
#include "src/util/files.hpp"

namespace moravine {

namespace {

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A record's share of memory: its strings, plus the map and index nodes and string headers
// around them (about 400 bytes on a 64-bit system, rounded up).
size_t recordBytes(const transfer& t) {
    size_t bytes = 512 + t.Code.size() * 2 + t.PeerID.size() + t.Name.size() + t.SHA256.size() +
                   t.Encoding.size() + t.Capability.size();
    for (const auto& a : t.Addresses) bytes += 32 + a.size();
    return bytes;
}

bool addressesWithinBounds(const std::vector<std::string>& addresses) {
    if (addresses.size() > maxAddressCount) return false;
    for (const auto& a : addresses)
        if (a.size() > maxAddressBytes) return false;
    return true;
}

}  // namespace

registry::registry(clock now, codeSource drawCode, registryLimits limits)
    : now_(now ? std::move(now) : clock([] { return std::chrono::system_clock::now(); })),
      drawCode_(drawCode ? std::move(drawCode) : codeSource(randomDigits)),
      limits_(limits) {}

size_t registry::size() const {
    std::lock_guard lock(mu);
    return transfers.size();
}

size_t registry::storedBytes() const {
    std::lock_guard lock(mu);
    return storedBytes_;
}

int64_t registry::unixNow() const {
    return unixSeconds(now_());
}

void registry::reapLocked() {
    int64_t now = unixNow();
    while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
        auto it = transfers.find(byExpiry_.begin()->second);
        if (it != transfers.end()) {
            storedBytes_ -= recordBytes(it->second);
            transfers.erase(it);
        }
        byExpiry_.erase(byExpiry_.begin());
    }
}

result<transfer> registry::create(const std::string& peerID, const std::vector<std::string>& addresses,
                                  const std::string& name, int64_t size, const std::string& sha256,
                                  const std::string& encoding, int64_t originalSize) {
    std::lock_guard lock(mu);
    reapLocked();
    if (peerID.empty() || name.empty() || addresses.empty() || size < 0)
        return error("missing transfer metadata");
    if (peerID.size() > maxPeerIDBytes || !p2p::peerId::fromString(peerID)) return error("invalid peer ID");
    if (!sha256.empty() && sha256.size() != 64) return error("invalid SHA-256");
    std::string enc = encoding.empty() ? "identity" : encoding;
    if (enc != "identity" && enc != "gzip") return error("invalid encoding");
    std::string shortName = lastPathElement(name);
    if (shortName.size() > maxNameBytes || !addressesWithinBounds(addresses))
        return error(std::string(invalidMetadataText));
    if (transfers.size() >= limits_.maxTransfers) return error(std::string(busyText));

    for (int attempt = 0; attempt < maxCodeAttempts; ++attempt) {
        std::string code = drawCode_();
        if (transfers.contains(code)) continue;
        transfer t;
        t.Code = code;
        t.Capability = randomToken();
        auto now = now_();
        t.PeerID = peerID;
        t.Addresses = addresses;
        t.Name = shortName;
        t.Size = size;
        t.SHA256 = sha256;
        t.Encoding = enc;
        t.OriginalSize = originalSize == 0 ? size : originalSize;
        t.Ready = !sha256.empty();
        t.CreatedAt = unixSeconds(now);
        t.ExpiresAt = unixSeconds(now + transferLifetime);
        t.Claimed = false;
        size_t bytes = recordBytes(t);
        if (storedBytes_ + bytes > limits_.maxStoredBytes) return error(std::string(busyText));
        transfers.emplace(code, t);
        byExpiry_.emplace(t.ExpiresAt, code);
        storedBytes_ += bytes;
        return t;
    }
    return error("could not allocate transfer code");
}

result<transfer> registry::claim(const std::string& code) {
    std::lock_guard lock(mu);
    reapLocked();
    auto it = transfers.find(code);
    if (it == transfers.end()) return error("code not found or expired");
    if (it->second.Claimed) return error(std::string(alreadyClaimedText));
    it->second.Claimed = true;
    return it->second;
}

result<transfer> registry::finalize(const std::string& code, const std::string& capability,
                                    const std::string& sha256, int64_t size) {
    std::lock_guard lock(mu);
    reapLocked();
    auto it = transfers.find(code);
    if (it == transfers.end()) return error("code not found or expired");
    if (!constantTimeEqual(capability, it->second.Capability)) return error("invalid sender capability");
    if (sha256.size() != 64 || size < 0) return error("invalid finalized metadata");
    // The digest may grow the record by its 64 bytes; the budget leaves room for that.
    storedBytes_ -= recordBytes(it->second);
    it->second.SHA256 = sha256;
    storedBytes_ += recordBytes(it->second);
    it->second.Size = size;
    it->second.Ready = true;
    return it->second;
}

}  // namespace moravine
