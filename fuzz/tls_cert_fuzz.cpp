// Feeds certificates to the TLS certificate checks, as a peer's Certificate message would: they
// must refuse or accept without crashing, and the SignedKey codec must be exact. The first
// input byte picks the mode:
//   0  the rest is the certificate's DER as it is (seeds: certificates our handshake makes);
//   1  the rest picks a certificate's fields (key type, validity, extensions, which key signs
//      what), and the target builds and self-signs it, so the checks behind the certificate's
//      own signature run on every input;
//   2  like 1, but the libp2p extension is taken from the input (host key and signature
//      bytes), to reach the host key decoder and the host signature check.

#include "fuzz/fuzz_checks.hpp"
#include "fuzz/test_keys.hpp"

#include "p2p/security/tls/certificate.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace p2p;
using p2p::fuzzing::check;
using bytes = std::vector<uint8_t>;

// A fixed clock keeps runs reproducible.
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

uint8_t takeByte(std::span<const uint8_t>& input) {
    if (input.empty()) return 0;
    uint8_t b = input[0];
    input = input.subspan(1);
    return b;
}

bytes takePiece(std::span<const uint8_t>& input) {
    size_t length = std::min<size_t>(takeByte(input), input.size());
    bytes piece(input.begin(), input.begin() + static_cast<long>(length));
    input = input.subspan(length);
    return piece;
}

void checkDer(std::span<const uint8_t> der) {
    auto peer = tls::verifyCertificate(der, now);
    check(!peer || (peer->key && !peer->id.empty()));
    // Strict DER: whatever decodes encodes back to the same bytes.
    if (auto key = tls::decodeSignedKey(der)) {
        auto again = tls::encodeSignedKey(*key);
        check(again.size() == der.size() && std::equal(again.begin(), again.end(), der.begin()));
    }
}

void checkBuilt(std::span<const uint8_t> input, bool ownExtension) {
    uint8_t flags = takeByte(input);
    // Validity bounds around the fixed clock, in hours either side.
    auto notBefore = now + std::chrono::hours(static_cast<int8_t>(takeByte(input)));
    auto notAfter = now + std::chrono::hours(static_cast<int8_t>(takeByte(input)));
    tls::certificateOptions options;
    options.keyType = (flags & 1) ? tls::certificateKeyType::ed25519 : tls::certificateKeyType::ecdsaP256;
    options.extensionCritical = flags & 2;
    options.notBefore = notBefore;
    options.notAfter = notAfter;
    options.corruptSignature = flags & 4;
    options.corruptSelfSignature = flags & 8;
    if (flags & 16) options.signatureKey = &fuzzing::testIdentity(1);
    if (flags & 32) options.signedSpki = takePiece(input);
    bool extras = flags & 64;
    if (extras) {
        static const std::string oids[] = {std::string(tls::extensionOid), "2.5.29.19", "2.5.29.15",
                                           "1.3.6.1.4.1.53594.1.2", "1.2.3.4"};
        uint8_t pick = takeByte(input);
        options.extraExtensions.push_back({oids[pick % 5], bool(pick & 0x80), takePiece(input)});
    }
    if (ownExtension) {
        options.omitExtension = true;
        tls::signedKey key{takePiece(input), bytes(input.begin(), input.end())};
        options.extraExtensions.push_back(
            {std::string(tls::extensionOid), bool(flags & 2), tls::encodeSignedKey(key)});
    }
    auto made = tls::certificate::generate(fuzzing::testIdentity(0), options);
    if (!made) return;  // an extension value that is not DER, or an inverted validity
    auto peer = tls::verifyCertificate(made->der(), now);
    // At either bound of the validity the verdict is the X.509 library's to make; inside
    // it an honest certificate must pass.
    bool honest =
        !ownExtension && !extras && !(flags & (4 | 8 | 16 | 32)) && notBefore < now && now < notAfter;
    if (honest) check(peer && peer->id == fuzzing::testIdentity(0).peerId());
    if (flags & 8) check(!peer);
    if (!ownExtension && (flags & (4 | 16))) check(!peer);
    if (peer && !ownExtension) check(peer->id == fuzzing::testIdentity(0).peerId());
    checkDer(made->der());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            checkDer(input);
            break;
        case 1:
            checkBuilt(input, false);
            break;
        case 2:
            checkBuilt(input, true);
            break;
    }
    return 0;
}
