// Feeds arbitrary bytes to the circuit relay v2 decoders and the signed envelope opener,
// as a relay or a peer would receive them. First input byte picks the decoder; a message
// that decodes must encode to bytes that decode to the same message.

#include "p2p/crypto/envelope.hpp"
#include "p2p/protocol/relay/messages.hpp"
#include "p2p/protocol/relay/voucher.hpp"

#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace p2p;
    using namespace p2p::relay;
    if (size == 0) return 0;
    std::span<const uint8_t> input(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            if (auto m = decodeHopMessage(input)) {
                auto again = decodeHopMessage(encodeMessage(*m));
                if (!again || !(*again == *m)) std::abort();
            }
            break;
        case 1:
            if (auto m = decodeStopMessage(input)) {
                auto again = decodeStopMessage(encodeMessage(*m));
                if (!again || !(*again == *m)) std::abort();
            }
            break;
        case 2:
            if (auto v = decodeVoucher(input)) {
                if (!(decodeVoucher(encodeVoucher(*v)).value() == *v)) std::abort();
            }
            break;
        case 3:
            (void)openVoucher(input);
            break;
        case 4:
            if (auto e = envelope::open(input, "fuzz", {})) {
                if (!envelope::open(e->bytes(), "fuzz", {})) std::abort();
            }
            break;
    }
    return 0;
}
