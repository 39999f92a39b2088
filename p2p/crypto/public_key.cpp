/*
 * Decodes and encodes public keys and verifies signatures with them. fromBytes only removes the
 * protobuf wrapper; fromData then builds the object, so both routes share its size limit and key
 * decoding.
 */
#include "p2p/crypto/public_key.hpp"

#include "p2p/crypto/errors.hpp"
#include "p2p/crypto/key_codec.hpp"
#include "p2p/crypto/keys_pb.hpp"

namespace p2p {

boost::system::result<publicKey> publicKey::fromData(keyType type, std::span<const uint8_t> data) {
    // Checked here too because privateKey::assemble calls this without going through fromBytes.
    if (data.size() > maxEncodedLength) return cryptoErrc::malformedKey;
    auto key = keyCodec::decodePublic(type, data);
    if (!key) return key.error();
    return publicKey(type, std::vector<uint8_t>(data.begin(), data.end()), std::move(*key));
}

boost::system::result<publicKey> publicKey::fromBytes(std::span<const uint8_t> bytes) {
    // The limit also keeps the size within the int that parseCanonical casts it to.
    if (bytes.size() > maxEncodedLength) return cryptoErrc::malformedKey;
    pb::PublicKey message;
    if (!pb::parseCanonical(message, bytes)) return cryptoErrc::malformedKey;
    const std::string& data = message.data();
    return fromData(static_cast<keyType>(message.type()),
                    std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// For a key loaded by fromBytes this gives back the same bytes, since parseCanonical refused input
// that re-encodes differently. Peer IDs are computed from this result.
std::vector<uint8_t> publicKey::bytes() const {
    pb::PublicKey message;
    message.set_type(static_cast<pb::KeyType>(type_));
    message.set_data(data_.data(), data_.size());
    std::string out = message.SerializeAsString();
    return std::vector<uint8_t>(out.begin(), out.end());
}

bool publicKey::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    return keyCodec::verify(type_, key_.get(), message, signature);
}

}  // namespace p2p
