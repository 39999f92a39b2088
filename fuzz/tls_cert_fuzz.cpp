// Feeds arbitrary bytes to the TLS certificate checks, as a peer's Certificate message would:
// they must refuse or accept without crashing, and the SignedKey codec must be exact.

#include "p2p/security/tls/certificate.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);

    // A fixed clock keeps runs reproducible.
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    auto peer = p2p::tls::verifyCertificate(input, now);
    if (peer && (!peer->key || peer->id.empty())) std::abort();

    // Strict DER: whatever decodes encodes back to the same bytes.
    auto key = p2p::tls::decodeSignedKey(input);
    if (key) {
        auto again = p2p::tls::encodeSignedKey(*key);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
