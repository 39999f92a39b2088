// Multiaddr codecs on arbitrary input: the bytes as a binary multiaddr and as text. Whatever
// decodes must round-trip exactly through the other form and back.

#include "fuzz/fuzz_checks.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace {

using p2p::fuzzing::check;

// Properties every valid multiaddr has.
void checkValid(const p2p::multiaddr& a) {
    auto text = a.toString();
    auto fromText = p2p::multiaddr::fromString(text);
    check(fromText && *fromText == a && fromText->toString() == text);
    auto fromBinary = p2p::multiaddr::fromBytes(a.bytes());
    check(fromBinary && *fromBinary == a);

    auto split = a.splitPeerId();
    if (split.peer) {
        auto peer = p2p::multiaddr::fromString("/p2p/" + split.peer->toString());
        check(peer && split.transport.encapsulate(*peer) == a);
    } else {
        check(split.transport == a);
    }
    for (const auto& c : a.components()) {
        auto cut = a.decapsulate(c.code);
        check(cut.bytes().size() < a.bytes().size());
    }
    (void)a.isPublic();
    (void)a.isPrivate();
    (void)a.isLoopback();
    (void)a.isLinkLocal();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    if (auto a = p2p::multiaddr::fromBytes(bytes)) {
        check(a->bytes() == std::vector<uint8_t>(bytes.begin(), bytes.end()));
        checkValid(*a);
    }
    if (auto a = p2p::multiaddr::fromString(std::string_view(reinterpret_cast<const char*>(data), size))) {
        checkValid(*a);
    }
    return 0;
}
