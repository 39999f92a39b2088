/*
 * Turns an address into a fixed-size key by zeroing the bits past a prefix length, so addresses in
 * one network compare equal and the family byte keeps IPv4 and IPv6 apart.
 */
#include "p2p/core/address_prefix.hpp"

#include <algorithm>

namespace p2p {

namespace {

template <size_t N>
void copyPrefix(const std::array<unsigned char, N>& from, unsigned bits, addressPrefix& to) {
    bits = std::min<unsigned>(bits, N * 8);
    for (size_t i = 0; i < N; ++i) {
        // Comparing before subtracting avoids unsigned wraparound. For 20 bits, byte 2 keeps 4 and
        // gets mask 0xf0, and byte 3 keeps none.
        const unsigned kept = bits > i * 8 ? std::min<unsigned>(bits - static_cast<unsigned>(i * 8), 8) : 0;
        const auto mask = static_cast<uint8_t>(kept == 0 ? 0 : 0xff << (8 - kept));
        to.bytes[1 + i] = from[i] & mask;
    }
}

}  // namespace

addressPrefix prefixOf(const boost::asio::ip::address& address, unsigned v4Bits, unsigned v6Bits) {
    addressPrefix key;
    auto plain = address;
    if (plain.is_v6() && plain.to_v6().is_v4_mapped())
        plain = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, plain.to_v6());
    if (plain.is_v4()) {
        key.bytes[0] = 4;
        copyPrefix(plain.to_v4().to_bytes(), v4Bits, key);
    } else {
        key.bytes[0] = 6;
        copyPrefix(plain.to_v6().to_bytes(), v6Bits, key);
    }
    return key;
}

}  // namespace p2p
