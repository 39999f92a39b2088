#pragma once
// Per-type conversion between the libp2p key encodings (the protobuf Data field) and
// OpenSSL keys, and signing/verification per type. Used by publicKey and privateKey only.

#include "p2p/crypto/public_key.hpp"

#include <openssl/types.h>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace p2p::keyCodec {

using evpKey = std::shared_ptr<EVP_PKEY>;

// RSA sizes we accept, in bits: smaller keys are weak, larger ones make verification a
// cheap way for a remote to burn our CPU.
inline constexpr int minRsaBits = 2048;
inline constexpr int maxRsaBits = 8192;

boost::system::result<evpKey> decodePublic(keyType type, std::span<const uint8_t> data);

struct decodedPrivate {
    evpKey key;
    std::vector<uint8_t> publicData;  // the Data encoding of the public half
};
boost::system::result<decodedPrivate> decodePrivate(keyType type, std::span<const uint8_t> data);

boost::system::result<std::vector<uint8_t>> sign(keyType type, EVP_PKEY* key,
                                                 std::span<const uint8_t> message);
bool verify(keyType type, EVP_PKEY* key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature);

}  // namespace p2p::keyCodec
