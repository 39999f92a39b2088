#pragma once
// Known answers for the relay tests. The voucher was sealed by js-libp2p
// (@libp2p/circuit-relay-v2 4.2, @libp2p/peer-record) with the Ed25519 key of the peer-id
// spec's test vectors as the relay, for the peer whose Ed25519 seed is the bytes 0..31,
// expiring at 1700000000.

#include <cstdint>
#include <string_view>
#include <vector>

namespace p2p::relay::testing {

inline constexpr std::string_view relayPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
inline constexpr std::string_view reservingPeer = "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB";
inline constexpr uint64_t expiration = 1700000000;

inline constexpr std::string_view voucherPayloadHex =
    "0a260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e12260024080112"
    "2003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b81880e2cfaa06";
inline constexpr std::string_view voucherEnvelopeHex =
    "0a24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e120203021a560a2600"
    "24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e12260024080112200"
    "3a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b81880e2cfaa062a40903455f0d3719e"
    "22a86f0e56fa0e3317a959e19e737d475bfe2e2d8013e479aa53497e9302b6f21a84e5c99a7764bf57437fd0e9dd"
    "bf81f19f94d24f847ccf08";

inline std::vector<uint8_t> hexBytes(std::string_view hex) {
    auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

inline std::vector<uint8_t> seedBytes() {
    std::vector<uint8_t> seed(32);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
    return seed;
}

}  // namespace p2p::relay::testing
