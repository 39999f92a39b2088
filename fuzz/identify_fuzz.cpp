// Identify messages on arbitrary input, and what a host does with one it accepted: the
// stream reader (fed in pieces and through the coroutine that reads a live stream, which
// must agree), the single-message decoder, the public key check, the peer store updates,
// the observed-address table and the addresses a hole punch would then offer.
// First input byte: bits 0-2 how many bytes one read returns, bit 3 the whole rest is one
// message body (else a stream of length-prefixed frames).

#include "fuzz/feed_stream.hpp"
#include "fuzz/fuzz_checks.hpp"
#include "p2p/crypto/public_key.hpp"
#include "p2p/host/peer_store.hpp"
#include "p2p/protocol/holepunch/addresses.hpp"
#include "p2p/protocol/identify/message.hpp"
#include "p2p/protocol/identify/observed_addresses.hpp"
#include "p2p/protocol/identify/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

namespace {

using namespace p2p;
using identify::identifyInfo;

using p2p::fuzzing::allDistinct;
using p2p::fuzzing::check;
using p2p::fuzzing::somePeer;

bool sameInfo(const identifyInfo& a, const identifyInfo& b) {
    return a.protocolVersion == b.protocolVersion && a.agentVersion == b.agentVersion &&
           a.publicKey == b.publicKey && a.listenAddrs == b.listenAddrs && a.observedAddr == b.observedAddr &&
           a.protocols == b.protocols && a.signedPeerRecord == b.signedPeerRecord;
}

// What the host does with an accepted message (basicHost::remember, identifyService's
// recording of the observed address), then the offer a hole punch would build from it.
void accept(const identifyInfo& info) {
    const peerId remote = somePeer(0);
    auto keyCheck = identify::checkPublicKey(info, remote);
    std::optional<publicKey> key;
    if (info.publicKey) {
        if (auto decoded = publicKey::fromBytes(*info.publicKey)) key = std::move(*decoded);
        check(key.has_value() == (keyCheck != identify::errc::malformedPublicKey));
        // A key that decodes always matches the peer it names.
        if (key) check(!identify::checkPublicKey(info, key->toPeerId()));
    } else {
        check(!keyCheck);
    }

    peerStore store;
    if (key) check(store.setPublicKey(key->toPeerId(), *key));
    store.addAddresses(remote, info.listenAddrs);
    store.setProtocols(remote, info.protocols);
    if (info.agentVersion) store.setAgentVersion(remote, *info.agentVersion);
    if (info.protocolVersion) store.setProtocolVersion(remote, *info.protocolVersion);
    // A second announcement moves what it repeats to the front and keeps the bound.
    std::vector<multiaddr> reversed(info.listenAddrs.rbegin(), info.listenAddrs.rend());
    store.addAddresses(remote, reversed);
    auto record = store.get(remote);
    if (record) {
        check(record->addresses.size() <= peerStore::maxAddressesPerPeer);
        check(allDistinct(record->addresses));
        if (!reversed.empty()) check(record->addresses.front() == reversed.front());
        check(record->protocols.size() <= peerStore::maxProtocolsPerPeer);
        for (const auto& p : record->protocols) check(p.size() <= peerStore::maxTextLength);
        if (record->agentVersion) check(record->agentVersion->size() <= peerStore::maxTextLength);
        if (record->protocolVersion) check(record->protocolVersion->size() <= peerStore::maxTextLength);
    }

    // Many peers reporting addresses: every listen address as if some peer had seen us
    // there, which fills the table past its bound, then the observed one by more peers than
    // are counted. It came last, so it is in the table, with every count it can have.
    identify::observedAddresses observed;
    uint8_t n = 0;
    for (const auto& a : info.listenAddrs) observed.record(somePeer(n++), a);
    if (info.observedAddr) {
        for (uint8_t i = 1; i <= 20; ++i) observed.record(somePeer(i), *info.observedAddr);
    }
    auto entries = observed.entries();
    check(entries.size() <= identify::observedAddresses::maxAddresses);
    for (size_t i = 0; i < entries.size(); ++i) {
        check(!entries[i].address.empty() && !entries[i].address.isRelayed());
        check(entries[i].observers >= 1 && entries[i].observers <= identify::observedAddresses::maxObservers);
        if (i > 0) check(entries[i - 1].observers >= entries[i].observers);
    }
    if (info.observedAddr && !info.observedAddr->isRelayed()) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.address == *info.observedAddr; });
        check(it != entries.end() && it->observers == identify::observedAddresses::maxObservers);
    }

    auto offer =
        holepunch::offeredAddresses(observed.addresses(), {}, info.listenAddrs, holepunch::isPunchable);
    check(offer.size() <= holepunch::maxOfferedAddresses);
    check(allDistinct(offer));
    for (const auto& a : offer) check(holepunch::isPunchable(a));
}

// The stream as the identify coroutine reads it from a live connection.
std::optional<std::tuple<error_code, identifyInfo>> readLive(std::span<const uint8_t> input, size_t chunk) {
    asio::io_context io;
    auto peer = std::make_shared<fuzzing::feedStream>(io, input, chunk);
    std::optional<std::tuple<error_code, identifyInfo>> out;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { out = co_await identify::asyncReadInfo(*peer); }, asio::detached);
    io.run();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = fuzzing::readSizeFor(data[0]);
    const bool single = data[0] & 8;
    std::span<const uint8_t> input(data + 1, size - 1);

    if (single) {
        auto decoded = identify::decodeMessage(input);
        if (!decoded) return 0;
        // What we decoded we can announce, and it reads back the same.
        auto again = identify::decodeMessage(identify::encodeMessage(*decoded));
        check(again && sameInfo(*again, *decoded));
        accept(*decoded);
        return 0;
    }

    identify::messageReader reader;
    error_code failed;
    for (auto rest = input; !rest.empty() && !failed;) {
        auto piece = rest.first(std::min(rest.size(), chunk));
        rest = rest.subspan(piece.size());
        failed = reader.feed(piece);
    }
    // A failed reader stays failed.
    if (failed) check(reader.feed(input) == failed);
    auto merged = reader.finish();
    check(!failed || (!merged && merged.error() == failed));

    auto live = readLive(input, chunk);
    check(live.has_value());  // the input ended, so must the read
    auto& [liveError, liveInfo] = *live;
    check(!liveError == merged.has_value());
    if (!merged) {
        check(liveError == merged.error());
        return 0;
    }
    check(sameInfo(liveInfo, *merged));
    accept(*merged);
    return 0;
}
