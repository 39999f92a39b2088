#pragma once
// A libp2p public key of any of the four key types of the peer-id spec
// (https://github.com/libp2p/specs/blob/master/peer-ids/peer-ids.md#keys), kept in its
// type-specific encoding (the protobuf "Data" field) together with an OpenSSL key for
// verification. Decoding is strict: only the canonical protobuf form is accepted (fields in
// order, minimal varints, nothing extra), so the bytes of a key, and therefore its peer ID,
// are unique. Immutable; safe to share between threads.

#include "p2p/crypto/peer_id.hpp"

#include <openssl/types.h>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace p2p {

// The protobuf KeyType values.
enum class keyType : int {
    rsa = 0,        // Data: DER SubjectPublicKeyInfo / PKCS#1 RSAPrivateKey
    ed25519 = 1,    // Data: 32-byte key / 32-byte seed + 32-byte public key
    secp256k1 = 2,  // Data: 33-byte compressed point / 32-byte scalar
    ecdsa = 3,      // Data: DER SubjectPublicKeyInfo / DER SEC 1 ECPrivateKey
};

class publicKey {
public:
    // Encoded public keys above this size are refused without parsing (8192-bit RSA is ~1.1 KB).
    static constexpr size_t maxEncodedLength = 4096;

    // The serialised PublicKey protobuf message.
    static boost::system::result<publicKey> fromBytes(std::span<const uint8_t> bytes);
    // The type-specific encoding (what the protobuf Data field holds).
    static boost::system::result<publicKey> fromData(keyType type, std::span<const uint8_t> data);

    keyType type() const { return type_; }
    const std::vector<uint8_t>& data() const { return data_; }
    // The serialised PublicKey protobuf message: 0x08 <type> 0x12 <length> <data>.
    std::vector<uint8_t> bytes() const;
    p2p::peerId toPeerId() const { return p2p::peerId::fromPublicKey(*this); }

    // Checks a signature made by the private half, as the peer-id spec defines per key type
    // (Ed25519 over the message itself, the others over its SHA-256).
    bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

    friend bool operator==(const publicKey& a, const publicKey& b) {
        return a.type_ == b.type_ && a.data_ == b.data_;
    }

private:
    publicKey(keyType type, std::vector<uint8_t> data, std::shared_ptr<EVP_PKEY> key)
        : type_(type), data_(std::move(data)), key_(std::move(key)) {}

    keyType type_ = keyType::ed25519;
    std::vector<uint8_t> data_;
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace p2p
