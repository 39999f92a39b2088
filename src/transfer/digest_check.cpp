/*
 * Gathers the digests known for a received body and accepts it only if they agree. Absent optional
 * statements are skipped, but the closing one is required.
 */
#include "src/transfer/digest_check.hpp"

namespace moravine {

namespace {

constexpr size_t digestTextSize = 64;

}  // namespace

digestWitnesses streamWitnesses(std::string computed, const wire::streamComplete& complete,
                                const wire::streamResponse& response, const transfer& record) {
    std::optional<std::string> recorded;
    // A Ready record binds even with an empty digest, which can't equal a 64-character one, so the
    // check then fails.
    if (record.Ready || !record.SHA256.empty()) recorded = record.SHA256;
    return {std::move(computed), complete.SHA256, response.SHA256, std::move(recorded)};
}

bool digestVerified(const digestWitnesses& w) {
    if (w.closing.size() != digestTextSize || w.closing != w.computed) return false;
    if (!w.announced.empty() && w.announced != w.computed) return false;
    if (w.recorded && *w.recorded != w.computed) return false;
    return true;
}

}  // namespace moravine
