/*
 * Creates, loads and serialises private keys and signs with them. Generation goes through
 * fromEd25519Seed, and both that and fromBytes finish in assemble, which derives the public half.
 * The Data encoding is kept beside the OpenSSL key: bytes() reads only the first, sign() only the
 * second.
 */
#include "p2p/crypto/private_key.hpp"

#include "p2p/crypto/errors.hpp"
#include "p2p/crypto/key_codec.hpp"
#include "p2p/crypto/keys_pb.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace p2p {

namespace {

// Wipes a protobuf string field that held key material before the message lets it go.
void wipe(std::string& s) {
    OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

boost::system::result<privateKey> privateKey::generateEd25519() {
    // The 32-byte request is within the 256 bytes getentropy allows per call, and the buffer wipes
    // itself on either return.
    secureBytes seed(ed25519SeedLength);
    // getentropy draws from the kernel's secure random source and never returns short.
    if (getentropy(seed.data(), seed.size()) != 0) return cryptoErrc::randomFailure;
    return fromEd25519Seed(seed);
}

boost::system::result<privateKey> privateKey::fromEd25519Seed(std::span<const uint8_t> seed) {
    if (seed.size() != ed25519SeedLength) return cryptoErrc::malformedKey;
    // The shared_ptr runs its deleter even when creation returned null, which EVP_PKEY_free
    // accepts.
    keyCodec::evpKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
                         EVP_PKEY_free);
    if (!key) return cryptoErrc::libraryFailure;
    std::array<uint8_t, 32> pub{};
    size_t length = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1) return cryptoErrc::libraryFailure;
    secureBytes data(seed.begin(), seed.end());
    // Gives the 32 + 32 = 64-byte Data form. If the insert reallocates, the allocator wipes the
    // old block holding the seed.
    data.insert(data.end(), pub.begin(), pub.end());
    return assemble(keyType::ed25519, data, std::move(key), pub);
}

boost::system::result<privateKey> privateKey::fromBytes(std::span<const uint8_t> bytes) {
    if (bytes.size() > maxEncodedLength) return cryptoErrc::malformedKey;
    pb::PrivateKey message;
    // Declared after the message, so it is destroyed first and wipes the field while it still
    // exists. This covers every return below, including a failed parse that had already filled the
    // field.
    struct wipeOnExit {
        pb::PrivateKey& m;
        ~wipeOnExit() {
            if (m.has_data()) wipe(*m.mutable_data());
        }
    } guard{message};
    if (!pb::parseCanonical(message, bytes)) return cryptoErrc::malformedKey;

    auto type = static_cast<keyType>(message.type());
    const std::string& raw = message.data();
    // This is a view into the message, not a copy. It stays valid until the guard runs, by which
    // time assemble has copied what it keeps.
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    auto decoded = keyCodec::decodePrivate(type, data);
    if (!decoded) return decoded.error();
    if (type == keyType::ed25519) {
        // Keep the preferred 64-byte form; the 96-byte one only repeats the public key.
        return assemble(type, data.first(2 * ed25519SeedLength), std::move(decoded->key),
                        decoded->publicData);
    }
    return assemble(type, data, std::move(decoded->key), decoded->publicData);
}

// The public half is decoded again through publicKey::fromData, so it meets the same limits as a
// key received on its own. The p2p:: qualifier is needed because the publicKey() accessor hides
// the class name here.
boost::system::result<privateKey> privateKey::assemble(keyType type, std::span<const uint8_t> data,
                                                       std::shared_ptr<EVP_PKEY> key,
                                                       std::span<const uint8_t> publicData) {
    auto pub = p2p::publicKey::fromData(type, publicData);
    if (!pub) return pub.error();
    return privateKey(type, secureBytes(data.begin(), data.end()), std::move(key), std::move(*pub));
}

secureBytes privateKey::bytes() const {
    pb::PrivateKey message;
    message.set_type(static_cast<pb::KeyType>(type_));
    message.set_data(data_.data(), data_.size());
    // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so it
    // must run first with no change to the message in between. Writing straight into the wiping
    // buffer avoids a plain string copy of the key.
    secureBytes out(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(out.data());
    wipe(*message.mutable_data());
    return out;
}

boost::system::result<std::vector<uint8_t>> privateKey::sign(std::span<const uint8_t> message) const {
    return keyCodec::sign(type_, key_.get(), message);
}

}  // namespace p2p
