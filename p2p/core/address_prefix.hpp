#pragma once
// An IP address cut to a prefix, as a key for counting what one network holds. Shares per
// source are kept at two widths: "one host" (an IPv4 address, an IPv6 /64, since one IPv6
// host usually holds a whole /64) and "one subnet" (an IPv4 /24, an IPv6 /56, the usual
// smallest allocation to one customer). IPv4 clients that reach a dual-stack socket show
// up as ::ffff:a.b.c.d and are keyed as the IPv4 address they are.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>

namespace p2p {

struct addressPrefix {
    // Family (4 or 6), then the address bytes with everything past the prefix zeroed.
    std::array<uint8_t, 17> bytes{};

    auto operator<=>(const addressPrefix&) const = default;
};

inline constexpr unsigned hostPrefixV4 = 32;
inline constexpr unsigned hostPrefixV6 = 64;
inline constexpr unsigned subnetPrefixV4 = 24;
inline constexpr unsigned subnetPrefixV6 = 56;

// `address` cut to its first `v4Bits` (IPv4) or `v6Bits` (IPv6) bits.
addressPrefix prefixOf(const boost::asio::ip::address& address, unsigned v4Bits, unsigned v6Bits);

inline addressPrefix hostOf(const boost::asio::ip::address& address) {
    return prefixOf(address, hostPrefixV4, hostPrefixV6);
}
inline addressPrefix subnetOf(const boost::asio::ip::address& address) {
    return prefixOf(address, subnetPrefixV4, subnetPrefixV6);
}

}  // namespace p2p
