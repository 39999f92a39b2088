/*
 * Sorts peer address texts into two lists in one pass, keeping the direct list an ordered subset
 * of the full one.
 */
#include "src/peer/sender_addresses.hpp"

#include "src/peer/routes.hpp"

namespace moravine {

senderAddresses splitSenderAddresses(const std::vector<std::string>& texts) {
    senderAddresses out;
    for (const std::string& text : texts) {
        auto info = parsePeerAddress(text);
        if (!info) continue;
        const bool relayed = text.find("/p2p-circuit") != std::string::npos;
        // Runs at most once; a bare /p2p/ peer ID parses but adds nothing.
        for (const p2p::multiaddr& address : info->addresses) {
            out.all.push_back(address);
            if (!relayed) out.direct.push_back(address);
        }
    }
    return out;
}

}  // namespace moravine
