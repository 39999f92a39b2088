/*
 * Lists the machine's addresses and rewrites wildcard listen addresses using such a list. The two
 * functions share no state: the caller passes the interface list in, so the expansion depends on
 * its arguments alone. An empty list, which is also what a failed lookup gives, makes wildcard
 * addresses vanish from the result.
 */
#include "p2p/host/interface_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace p2p {

std::vector<boost::asio::ip::address> interfaceAddresses() {
    namespace ip = boost::asio::ip;
    std::vector<ip::address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* it = list; it != nullptr; it = it->ifa_next) {
        // getifaddrs may report an interface without an address, so the null check has to come
        // before the family is read.
        if (it->ifa_addr == nullptr || !(it->ifa_flags & IFF_UP)) continue;
        if (it->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin{};
            // Copied rather than read through a cast pointer, which keeps clear of alignment and
            // aliasing rules. The address bytes are already in network order, as Asio expects.
            std::memcpy(&sin, it->ifa_addr, sizeof sin);
            ip::address_v4::bytes_type bytes{};
            std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
            out.emplace_back(ip::address_v4(bytes));
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sin6{};
            std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
            ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
            out.emplace_back(ip::address_v6(bytes));
        }
    }
    freeifaddrs(list);
    return out;
}

std::vector<multiaddr> expandWildcards(const std::vector<multiaddr>& addresses,
                                       const std::vector<boost::asio::ip::address>& interfaces) {
    std::vector<multiaddr> out;
    auto add = [&](multiaddr a) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    };
    for (const auto& address : addresses) {
        auto ip = address.ipAddress();
        // An address with no IP in it has nothing to expand and is kept as it stands.
        if (!ip || !ip->is_unspecified()) {
            add(address);
            continue;
        }
        // The text after the leading /ip4/0.0.0.0 or /ip6/::, e.g. "/tcp/4001".
        std::string text = address.toString();
        size_t valueStart = text.find('/', 1);
        size_t restStart =
            valueStart == std::string::npos ? std::string::npos : text.find('/', valueStart + 1);
        std::string rest = restStart == std::string::npos ? std::string() : text.substr(restStart);
        for (const auto& iface : interfaces) {
            if (iface.is_v4() != ip->is_v4()) continue;
            // An IPv4-mapped address is IPv4 in IPv6 form, so it is left out of the IPv6 expansion
            // too.
            if (iface.is_v6() && (iface.to_v6().is_link_local() || iface.to_v6().is_v4_mapped())) continue;
            auto expanded =
                multiaddr::fromString((iface.is_v4() ? "/ip4/" : "/ip6/") + iface.to_string() + rest);
            if (expanded) add(std::move(*expanded));
        }
    }
    return out;
}

}  // namespace p2p
