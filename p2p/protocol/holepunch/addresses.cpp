#include "p2p/protocol/holepunch/addresses.hpp"

#include <algorithm>

namespace p2p::holepunch {

bool isPunchable(const multiaddr& address) {
    if (!address.ipAddress() || address.isRelayed()) return false;
    return !address.isLoopback() && !address.isLinkLocal();
}

std::vector<multiaddr> offeredAddresses(const std::vector<multiaddr>& observed,
                                        const std::vector<multiaddr>& mapped,
                                        const std::vector<multiaddr>& listen,
                                        const std::function<bool(const multiaddr&)>& accept) {
    std::vector<multiaddr> out;
    for (const auto* list : {&observed, &mapped, &listen}) {
        for (const auto& address : *list) {
            if (out.size() >= maxOfferedAddresses) return out;
            if (address.isRelayed() || !accept(address)) continue;
            if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
        }
    }
    return out;
}

std::vector<multiaddr> punchTargets(const std::vector<multiaddr>& offered, const peerId& peer,
                                    const std::function<bool(const multiaddr&)>& dialable) {
    std::vector<multiaddr> out;
    for (const auto& address : offered) {
        if (address.isRelayed()) continue;
        auto split = address.splitPeerId();
        if (split.peer && *split.peer != peer) continue;
        const multiaddr& target = split.peer ? split.transport : address;
        if (target.empty() || !dialable(target)) continue;
        if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
    }
    return out;
}

}  // namespace p2p::holepunch
