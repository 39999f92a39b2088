/*
 * Filters and ranks the addresses used in a hole punch, on both sides of the exchange.
 * offeredAddresses merges our own lists, inferredAddresses guesses further ones from what peers
 * observed, and punchTargets reduces the peer's list to what can be dialled. All three build a new
 * list in input order, without duplicates, and keep no state.
 */
#include "p2p/protocol/holepunch/addresses.hpp"

#include <algorithm>
#include <string>
#include <utility>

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
    // List order is the priority: a duplicate keeps its earliest place, and the cap cuts from the
    // end. Sixteen accepted observed addresses leave no room for mapped or listen ones.
    for (const auto* list : {&observed, &mapped, &listen}) {
        for (const auto& address : *list) {
            if (out.size() >= maxOfferedAddresses) return out;
            if (address.isRelayed() || !accept(address)) continue;
            if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
        }
    }
    return out;
}

namespace {

// "/ip4/198.51.100.1" and "/tcp/4001" of "/ip4/198.51.100.1/tcp/4001".
std::pair<std::string, std::string> splitAtTransport(const multiaddr& address) {
    auto text = address.toString();
    // Finds the third slash: in the example above the second is at index 4 and the third at 17,
    // where the text is cut. A bare IP address has no third slash and gets an empty transport.
    auto cut = text.find('/', text.find('/', 1) + 1);
    if (cut == std::string::npos) return {text, {}};
    return {text.substr(0, cut), text.substr(cut)};
}

}  // namespace

std::vector<multiaddr> inferredAddresses(const std::vector<multiaddr>& observed,
                                         const std::vector<multiaddr>& listen) {
    std::vector<multiaddr> out;
    for (const auto& seen : observed) {
        if (seen.isRelayed() || !seen.ipAddress()) continue;
        // Named members, not a structured binding: clang 14 cannot refer to one in a lambda.
        const auto split = splitAtTransport(seen);
        const std::string& seenIp = split.first;
        const std::string& seenTransport = split.second;
        bool kept = std::any_of(listen.begin(), listen.end(), [&](const multiaddr& l) {
            return l.ipAddress() && l.ipAddress()->is_v4() == seen.ipAddress()->is_v4() &&
                   splitAtTransport(l).second == seenTransport;
        });
        if (!kept) continue;
        for (const auto& l : listen) {
            if (l.isRelayed() || !l.ipAddress() || l.ipAddress()->is_v4() != seen.ipAddress()->is_v4())
                continue;
            auto transport = splitAtTransport(l).second;
            bool known = std::any_of(observed.begin(), observed.end(), [&](const multiaddr& o) {
                return splitAtTransport(o).second == transport;
            });
            if (known || transport.empty()) continue;
            auto guess = multiaddr::fromString(seenIp + transport);
            if (guess && std::find(out.begin(), out.end(), *guess) == out.end()) out.push_back(*guess);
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
        // An address that names no peer is taken as belonging to `peer`.
        if (split.peer && *split.peer != peer) continue;
        const multiaddr& target = split.peer ? split.transport : address;
        // Empty when the address held nothing but the peer id.
        if (target.empty() || !dialable(target)) continue;
        // Compared after the peer id is removed, so the same address with and without it is tried
        // once.
        if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
    }
    return out;
}

}  // namespace p2p::holepunch
