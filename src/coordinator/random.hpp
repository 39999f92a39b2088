#pragma once
// Codes and secrets drawn from the operating system's secure random source (through
// OpenSSL's RAND_bytes, which reads it). If no secure randomness can be had the process
// stops: a predictable code or capability would hand transfers to strangers.

#include <cstdint>
#include <span>
#include <string>

namespace moravine {

// A six-digit transfer code, leading zeros kept: 4 random bytes read as a big-endian
// unsigned number, modulo 1000000.
std::string randomDigits();

// 64 lowercase hexadecimal characters from 32 random bytes, high nibble first.
std::string randomToken();

// The two steps after the draw, apart for known-answer tests.
std::string codeFromBytes(std::span<const uint8_t, 4> bytes);
std::string lowerHex(std::span<const uint8_t> bytes);

}  // namespace moravine
