#pragma once
// A libp2p private key. New keys are Ed25519 from the system's secure random source; keys of
// the other types of the peer-id spec (RSA, Secp256k1, ECDSA) can be loaded and used to sign.
// The key material lives in OpenSSL and in wiping buffers, and is never logged. Immutable
// after construction; safe to share between threads.

#include "p2p/crypto/peer_id.hpp"
#include "p2p/crypto/public_key.hpp"
#include "p2p/crypto/secure_bytes.hpp"

#include <openssl/types.h>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace p2p {

class privateKey {
public:
    static constexpr size_t ed25519SeedLength = 32;
    // Encoded private keys above this size are refused without parsing (8192-bit RSA is ~4.7 KB).
    static constexpr size_t maxEncodedLength = 16384;

    static boost::system::result<privateKey> generateEd25519();
    static boost::system::result<privateKey> fromEd25519Seed(std::span<const uint8_t> seed);

    // The serialised PrivateKey protobuf message. Ed25519 Data may be seed + public key (64
    // bytes) or the older seed + public key + public key (96 bytes, both copies equal); the
    // public key must be the one the seed gives.
    static boost::system::result<privateKey> fromBytes(std::span<const uint8_t> bytes);

    keyType type() const { return type_; }
    const p2p::publicKey& publicKey() const { return public_; }
    p2p::peerId peerId() const { return public_.toPeerId(); }

    // The serialised PrivateKey protobuf message (Ed25519 in its 64-byte form).
    secureBytes bytes() const;

    boost::system::result<std::vector<uint8_t>> sign(std::span<const uint8_t> message) const;

private:
    // Wraps a decoded key; `data` is the Data field to keep, `publicData` the public half's.
    static boost::system::result<privateKey> assemble(keyType type, std::span<const uint8_t> data,
                                                      std::shared_ptr<EVP_PKEY> key,
                                                      std::span<const uint8_t> publicData);

    privateKey(keyType type, secureBytes data, std::shared_ptr<EVP_PKEY> key, p2p::publicKey pub)
        : type_(type), data_(std::move(data)), key_(std::move(key)), public_(std::move(pub)) {}

    keyType type_;
    secureBytes data_;  // the protobuf Data field
    std::shared_ptr<EVP_PKEY> key_;
    p2p::publicKey public_;
};

}  // namespace p2p
