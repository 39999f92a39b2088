#pragma once
// Fixed keys the fuzz targets and the seed generator share, so a seed made by one side of a
// handshake replays exactly against the target playing the other side.

#include "p2p/crypto/private_key.hpp"
#include "p2p/security/noise/handshake.hpp"

#include <cstdint>
#include <vector>

namespace p2p::fuzzing {

// A libp2p identity (Ed25519, so its signatures are deterministic); `n` picks one of several.
inline const privateKey& testIdentity(uint8_t n = 0) {
    static const privateKey keys[2] = {privateKey::fromEd25519Seed(std::vector<uint8_t>(32, 7)).value(),
                                       privateKey::fromEd25519Seed(std::vector<uint8_t>(32, 8)).value()};
    return keys[n % 2];
}

// X25519 key pairs for Noise statics and ephemerals.
inline const noise::dhKeyPair& noiseKey(uint8_t n) {
    static const noise::dhKeyPair keys[4] = {
        noise::dhKeyPair::fromPrivateKey(std::vector<uint8_t>(noise::dhLength, 1)).value(),
        noise::dhKeyPair::fromPrivateKey(std::vector<uint8_t>(noise::dhLength, 2)).value(),
        noise::dhKeyPair::fromPrivateKey(std::vector<uint8_t>(noise::dhLength, 3)).value(),
        noise::dhKeyPair::fromPrivateKey(std::vector<uint8_t>(noise::dhLength, 4)).value()};
    return keys[n % 4];
}

// Who plays which part in a handshake: the target's side always uses the first pair of keys,
// the remote (the fuzzer, or the seed generator) the second.
struct noiseParty {
    const noise::dhKeyPair& staticKey;
    const noise::dhKeyPair& ephemeral;
    const privateKey& identity;
};
inline noiseParty localParty() {
    return {noiseKey(0), noiseKey(1), testIdentity(0)};
}
inline noiseParty remoteParty() {
    return {noiseKey(2), noiseKey(3), testIdentity(1)};
}

}  // namespace p2p::fuzzing
