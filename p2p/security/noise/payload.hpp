#pragma once
// The libp2p handshake payload (libp2p noise spec, "Static Key Authentication" and "The
// libp2p Handshake Payload"): each side proves that its Noise static key belongs to its
// libp2p identity by signing "noise-libp2p-static-key:" followed by the 32-byte X25519
// public key, and may list extensions. Pure functions; no I/O.

#include "p2p/crypto/peer_id.hpp"
#include "p2p/crypto/private_key.hpp"
#include "p2p/crypto/public_key.hpp"
#include "p2p/security/noise/handshake.hpp"

#include <boost/system/result.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::noise {

inline constexpr std::string_view staticKeySignaturePrefix = "noise-libp2p-static-key:";

// What a handshake payload carries, once verified.
struct remoteIdentity {
    std::shared_ptr<const publicKey> key;
    peerId id;
    // Extension: the remote's stream muxers, in its order of preference.
    std::vector<std::string> streamMuxers;
};

// The bytes the identity key signs for `staticKey`.
std::vector<uint8_t> staticKeySignedData(const dhPublicKey& staticKey);

// A serialised NoiseHandshakePayload for our static key. The extensions field is only
// present when `streamMuxers` is not empty.
boost::system::result<std::vector<uint8_t>> makePayload(const privateKey& identity,
                                                        const dhPublicKey& staticKey,
                                                        const std::vector<std::string>& streamMuxers);

// Decodes the remote's payload and checks its signature over the remote's static key.
// errc::malformedPayload for bytes that are not a payload or lack the key or signature; the
// key decoder's error for an unusable key; errc::invalidSignature when the signature does
// not match.
boost::system::result<remoteIdentity> verifyPayload(std::span<const uint8_t> payload,
                                                    const dhPublicKey& remoteStatic);

}  // namespace p2p::noise
