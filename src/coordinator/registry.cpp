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

}  // namespace

registry::registry(clock now, codeSource drawCode)
    : now_(now ? std::move(now) : clock([] { return std::chrono::system_clock::now(); })),
      drawCode_(drawCode ? std::move(drawCode) : codeSource(randomDigits)) {}

int64_t registry::unixNow() const {
    return unixSeconds(now_());
}

void registry::reapLocked() {
    int64_t now = unixNow();
    std::erase_if(transfers, [now](const auto& entry) { return entry.second.ExpiresAt <= now; });
}

result<transfer> registry::create(const std::string& peerID, const std::vector<std::string>& addresses,
                                  const std::string& name, int64_t size, const std::string& sha256,
                                  const std::string& encoding, int64_t originalSize) {
    std::lock_guard lock(mu);
    reapLocked();
    if (peerID.empty() || name.empty() || addresses.empty() || size < 0)
        return error("missing transfer metadata");
    if (!p2p::peerId::fromString(peerID)) return error("invalid peer ID");
    if (!sha256.empty() && sha256.size() != 64) return error("invalid SHA-256");
    std::string enc = encoding.empty() ? "identity" : encoding;
    if (enc != "identity" && enc != "gzip") return error("invalid encoding");

    for (int attempt = 0; attempt < maxCodeAttempts; ++attempt) {
        std::string code = drawCode_();
        if (transfers.contains(code)) continue;
        transfer t;
        t.Code = code;
        t.Capability = randomToken();
        auto now = now_();
        t.PeerID = peerID;
        t.Addresses = addresses;
        t.Name = lastPathElement(name);
        t.Size = size;
        t.SHA256 = sha256;
        t.Encoding = enc;
        t.OriginalSize = originalSize == 0 ? size : originalSize;
        t.Ready = !sha256.empty();
        t.CreatedAt = unixSeconds(now);
        t.ExpiresAt = unixSeconds(now + transferLifetime);
        t.Claimed = false;
        transfers.emplace(code, t);
        return t;
    }
    return error("could not allocate transfer code");
}

result<transfer> registry::claim(const std::string& code) {
    std::lock_guard lock(mu);
    reapLocked();
    auto it = transfers.find(code);
    if (it == transfers.end()) return error("code not found or expired");
    if (it->second.Claimed) return error("code has already been claimed");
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
    it->second.SHA256 = sha256;
    it->second.Size = size;
    it->second.Ready = true;
    return it->second;
}

}  // namespace moravine
