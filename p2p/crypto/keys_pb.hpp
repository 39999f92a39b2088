#pragma once
// The generated key messages (keys.proto). The build generates them under the build tree as
// p2p/crypto/keys.pb.h or, when protoc is run from p2p/, as crypto/keys.pb.h.

#if __has_include("p2p/crypto/keys.pb.h")
#include "p2p/crypto/keys.pb.h"
#else
#include "crypto/keys.pb.h"
#endif

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace p2p::pb {

// Parses a key message in its canonical form only: required fields present, and encoding the
// result again gives exactly the input (field order, minimal varints, no unknown or repeated
// fields). The re-encoding may hold key material and is wiped.
template <class Message>
bool parseCanonical(Message& message, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return false;
    // Parsing "partial" and checking the required fields here keeps protobuf from logging.
    if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) ||
        !message.IsInitialized())
        return false;
    if (!message.unknown_fields().empty()) return false;
    std::string canonical = message.SerializeAsString();
    bool same =
        canonical.size() == bytes.size() && std::memcmp(canonical.data(), bytes.data(), bytes.size()) == 0;
    OPENSSL_cleanse(canonical.data(), canonical.size());
    return same;
}

}  // namespace p2p::pb
