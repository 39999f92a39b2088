/*
 * Keeps live transfers in a map by code, beside a set ordered by expiry and a running total of
 * their estimated bytes. The three change together under one mutex: a record that enters or leaves
 * the map also enters or leaves the set and the total. Create, claim and finalize each reap
 * expired records first, so none of them sees a record past its time.
 */
#include "src/coordinator/memory_registry.hpp"

#include "src/coordinator/random.hpp"
#include "src/util/constant_time.hpp"

namespace moravine {

memoryRegistry::memoryRegistry(clock now, codeSource drawCode, registryLimits limits)
    : now_(now ? std::move(now) : clock([] { return std::chrono::system_clock::now(); })),
      drawCode_(drawCode ? std::move(drawCode) : codeSource(randomDigits)),
      limits_(limits) {}

size_t memoryRegistry::size() const {
    std::lock_guard lock(mu);
    return transfers.size();
}

size_t memoryRegistry::storedBytes() const {
    std::lock_guard lock(mu);
    return storedBytes_;
}

int64_t memoryRegistry::unixNow() const {
    return unixSeconds(now_());
}

void memoryRegistry::reapLocked() {
    int64_t now = unixNow();
    // A record lives up to, not including, its ExpiresAt second: one that expires at 1000 is found
    // at 999 and removed at 1000.
    while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
        auto it = transfers.find(byExpiry_.begin()->second);
        if (it != transfers.end()) {
            storedBytes_ -= transferBytes(it->second);
            transfers.erase(it);
        }
        byExpiry_.erase(byExpiry_.begin());
    }
}

result<transfer> memoryRegistry::create(const std::string& peerID, const std::vector<std::string>& addresses,
                                        const std::string& name, int64_t size, const std::string& sha256,
                                        const std::string& encoding, int64_t originalSize) {
    std::lock_guard lock(mu);
    reapLocked();
    // The record is built once, before a code is drawn; each attempt below fills in a copy.
    // Reaping came first, so expired records don't count against the limits.
    auto made = newTransfer(peerID, addresses, name, size, sha256, encoding, originalSize, now_());
    if (!made) return made;
    if (transfers.size() >= limits_.maxTransfers) return error(registryErrc::busy);

    for (int attempt = 0; attempt < maxCodeAttempts; ++attempt) {
        std::string code = drawCode_();
        if (transfers.contains(code)) continue;
        transfer t = *made;
        t.Code = code;
        t.Capability = randomToken();
        // Measured after Code and Capability are set, so that the total includes them and reaping
        // later subtracts the same strings.
        size_t bytes = transferBytes(t);
        if (storedBytes_ + bytes > limits_.maxStoredBytes) return error(registryErrc::busy);
        transfers.emplace(code, t);
        byExpiry_.emplace(t.ExpiresAt, code);
        storedBytes_ += bytes;
        return t;
    }
    return error("could not allocate transfer code");
}

result<transfer> memoryRegistry::claim(const std::string& code) {
    std::lock_guard lock(mu);
    reapLocked();
    auto it = transfers.find(code);
    if (it == transfers.end()) return error(registryErrc::notFound);
    if (it->second.Claimed) return error(registryErrc::alreadyClaimed);
    // The record stays in the table until it expires, so a second claim is answered with
    // alreadyClaimed instead of notFound.
    it->second.Claimed = true;
    return it->second;
}

result<transfer> memoryRegistry::finalize(const std::string& code, const std::string& capability,
                                          const std::string& sha256, int64_t size) {
    std::lock_guard lock(mu);
    reapLocked();
    auto it = transfers.find(code);
    if (it == transfers.end()) return error(registryErrc::notFound);
    // Checked before the metadata and before any change: a caller with the wrong capability gets
    // the same refusal whatever else it sent, and the record keeps its values.
    if (!constantTimeEqual(capability, it->second.Capability)) return error(registryErrc::invalidCapability);
    if (!validFinalMetadata(sha256, size)) return error("invalid finalized metadata");
    // The digest may grow the record by its 64 bytes; the budget leaves room for that.
    storedBytes_ -= transferBytes(it->second);
    it->second.SHA256 = sha256;
    storedBytes_ += transferBytes(it->second);
    it->second.Size = size;
    it->second.Ready = true;
    return it->second;
}

}  // namespace moravine
