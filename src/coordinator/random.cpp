/*
 * Draws bytes from OpenSSL and formats them as transfer codes or hexadecimal tokens. The drawing
 * and the formatting are separate, so lowerHex also serves for digests that are not random.
 */
#include "src/coordinator/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace moravine {

namespace {

template <size_t N>
std::array<uint8_t, N> secureBytes() {
    std::array<uint8_t, N> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) {
        std::fputs("fatal: the system's secure random source failed\n", stderr);
        std::abort();
    }
    return bytes;
}

}  // namespace

std::string codeFromBytes(std::span<const uint8_t, 4> b) {
    // Bytes 00 0f 42 47 make 1000007, which leaves 7 and prints as "000007". Six digits and the
    // terminating zero fit in the eight characters of the buffer.
    uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    char out[8];
    std::snprintf(out, sizeof out, "%06u", static_cast<unsigned>(n % 1000000));
    return out;
}

std::string lowerHex(std::span<const uint8_t> bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0f]);
    }
    return out;
}

std::string randomDigits() {
    auto b = secureBytes<4>();
    return codeFromBytes(b);
}

std::string randomToken() {
    auto b = secureBytes<32>();
    return lowerHex(b);
}

}  // namespace moravine
