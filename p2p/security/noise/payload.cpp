/*
 * Ties a Noise static key to a libp2p identity inside a protobuf message. makePayload signs the
 * static key with the identity key and serialises the result; verifyPayload parses such a message
 * from the remote and checks the signature against the static key its caller passes in. Both get
 * the signed bytes from staticKeySignedData, so signer and verifier agree on them byte for byte.
 */
#include "p2p/security/noise/payload.hpp"

#include "p2p/security/noise/errors.hpp"

// The build generates the message code under the build tree, named from p2p/ or from the
// tree root depending on how protoc is pointed at it.
#if __has_include("p2p/security/noise/payload.pb.h")
#include "p2p/security/noise/payload.pb.h"
#else
#include "security/noise/payload.pb.h"
#endif

namespace p2p::noise {

// The result is the 24-byte prefix plus the 32-byte key, 56 bytes, with no terminator or length in
// between.
std::vector<uint8_t> staticKeySignedData(const dhPublicKey& staticKey) {
    std::vector<uint8_t> data(staticKeySignaturePrefix.begin(), staticKeySignaturePrefix.end());
    data.insert(data.end(), staticKey.begin(), staticKey.end());
    return data;
}

boost::system::result<std::vector<uint8_t>> makePayload(const privateKey& identity,
                                                        const dhPublicKey& staticKey,
                                                        const std::vector<std::string>& streamMuxers) {
    auto signature = identity.sign(staticKeySignedData(staticKey));
    if (!signature) return signature.error();
    auto key = identity.publicKey().bytes();
    pb::NoiseHandshakePayload message;
    message.set_identity_key(key.data(), key.size());
    message.set_identity_sig(signature->data(), signature->size());
    // mutable_extensions() marks the field as present by itself, so it must not be called for an
    // empty list.
    if (!streamMuxers.empty()) {
        auto* extensions = message.mutable_extensions();
        for (const auto& muxer : streamMuxers) extensions->add_stream_muxers(muxer);
    }
    std::vector<uint8_t> out(message.ByteSizeLong());
    if (!message.SerializeToArray(out.data(), static_cast<int>(out.size()))) return errc::libraryFailure;
    return out;
}

boost::system::result<remoteIdentity> verifyPayload(std::span<const uint8_t> payload,
                                                    const dhPublicKey& remoteStatic) {
    pb::NoiseHandshakePayload message;
    // The size test runs first, which also keeps the cast to int in range.
    if (payload.size() > maxMessageSize ||
        !message.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
        return errc::malformedPayload;
    // Tests presence only: a key that is present but empty goes on to the key decoder.
    if (!message.has_identity_key() || !message.has_identity_sig()) return errc::malformedPayload;
    const auto& keyBytes = message.identity_key();
    auto key =
        publicKey::fromBytes(std::span(reinterpret_cast<const uint8_t*>(keyBytes.data()), keyBytes.size()));
    if (!key) return key.error();
    const auto& signature = message.identity_sig();
    if (!key->verify(staticKeySignedData(remoteStatic),
                     std::span(reinterpret_cast<const uint8_t*>(signature.data()), signature.size())))
        return errc::invalidSignature;
    remoteIdentity identity;
    // The id has to be derived before the next statement moves the key away.
    identity.id = key->toPeerId();
    identity.key = std::make_shared<const publicKey>(std::move(*key));
    if (message.has_extensions()) {
        const auto& muxers = message.extensions().stream_muxers();
        identity.streamMuxers.assign(muxers.begin(), muxers.end());
    }
    return identity;
}

}  // namespace p2p::noise
