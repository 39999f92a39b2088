#pragma once
// Comparing secrets (transfer capabilities) without telling an attacker, through the time a
// refusal takes, how many leading characters of a guess were right. Lengths are not secret.

#include <openssl/crypto.h>

#include <string_view>

namespace moravine {

inline bool constantTimeEqual(std::string_view presented, std::string_view expected) {
    return presented.size() == expected.size() &&
           CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace moravine
