/*
 * Looks protocols up by numeric code or text name in one constant table and converts their values
 * between text and binary. The value kind in a table row picks the branch in parsing, validation
 * and formatting, so protocols of one kind share a codec. Formatting relies on parsing or
 * validation having accepted the bytes, since it reads addresses and ports without checking their
 * length.
 */
#include "p2p/multiaddr/protocols.hpp"

#include "p2p/crypto/peer_id.hpp"
#include "p2p/encoding/multibase.hpp"
#include "p2p/encoding/multihash.hpp"
#include "p2p/multiaddr/errors.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace p2p {

namespace {

using P = multiaddrProtocol;

// Lookups return the first match, so codes and names must stay unique; row order is otherwise
// free. For addresses fixedSize also sizes the buffer inet_pton writes into, so it must be 4 or 16
// to match the kind.
constexpr multiaddrProtocolInfo table[] = {
    {P::ip4, "ip4", multiaddrValue::ip4, 4},
    {P::tcp, "tcp", multiaddrValue::port, 2},
    {P::ip6, "ip6", multiaddrValue::ip6, 16},
    {P::ip6zone, "ip6zone", multiaddrValue::name, 0},
    {P::dns, "dns", multiaddrValue::name, 0},
    {P::dns4, "dns4", multiaddrValue::name, 0},
    {P::dns6, "dns6", multiaddrValue::name, 0},
    {P::dnsaddr, "dnsaddr", multiaddrValue::name, 0},
    {P::udp, "udp", multiaddrValue::port, 2},
    {P::webrtcDirect, "webrtc-direct", multiaddrValue::none, 0},
    {P::webrtc, "webrtc", multiaddrValue::none, 0},
    {P::p2pCircuit, "p2p-circuit", multiaddrValue::none, 0},
    {P::p2p, "p2p", multiaddrValue::peerId, 0},
    {P::tls, "tls", multiaddrValue::none, 0},
    {P::sni, "sni", multiaddrValue::name, 0},
    {P::noise, "noise", multiaddrValue::none, 0},
    {P::quic, "quic", multiaddrValue::none, 0},
    {P::quicV1, "quic-v1", multiaddrValue::none, 0},
    {P::webtransport, "webtransport", multiaddrValue::none, 0},
    {P::certhash, "certhash", multiaddrValue::certhash, 0},
    {P::ws, "ws", multiaddrValue::none, 0},
    {P::wss, "wss", multiaddrValue::none, 0},
    {P::http, "http", multiaddrValue::none, 0},
};

// A '/' inside a name would read as the start of another component once printed as text.
bool validName(std::span<const uint8_t> value) {
    return !value.empty() && std::find(value.begin(), value.end(), '/') == value.end();
}

}  // namespace

// The full 64-bit code is compared, so 4294967300 (2^32 + 4) does not pass for ip4. The pointer
// refers to the static table and must not be freed.
const multiaddrProtocolInfo* findProtocol(uint64_t code) {
    for (const auto& p : table)
        if (static_cast<uint64_t>(p.code) == code) return &p;
    return nullptr;
}

const multiaddrProtocolInfo* findProtocol(std::string_view name) {
    // The alias resolves to the p2p row, so it prints back as p2p.
    if (name == "ipfs") return findProtocol(static_cast<uint64_t>(P::p2p));
    for (const auto& p : table)
        if (p.name == name) return &p;
    return nullptr;
}

std::string_view protocolName(multiaddrProtocol code) {
    const auto* info = findProtocol(static_cast<uint64_t>(code));
    return info ? info->name : std::string_view();
}

boost::system::result<std::vector<uint8_t>> parseProtocolValue(const multiaddrProtocolInfo& info,
                                                               std::string_view text) {
    // A break means rejection: it leads to the invalidValue return at the end. Kind none takes
    // that path for any text, even an empty one.
    switch (info.value) {
        case multiaddrValue::none:
            break;
        case multiaddrValue::ip4:
        case multiaddrValue::ip6: {
            // inet_pton wants a terminated string; IP texts are short, longer ones are invalid.
            std::array<char, 64> buffer{};
            // At most 63 characters get through, so the zeroed buffer keeps a terminator after the
            // copy.
            if (text.empty() || text.size() >= buffer.size()) break;
            std::copy(text.begin(), text.end(), buffer.begin());
            std::vector<uint8_t> out(info.fixedSize);
            int family = info.value == multiaddrValue::ip4 ? AF_INET : AF_INET6;
            if (inet_pton(family, buffer.data(), out.data()) != 1) break;
            return out;
        }
        case multiaddrValue::port: {
            // Five characters cap the sum at 99999, which cannot overflow; 65536 and above fail
            // the later range check. Leading zeros pass, so 00080 gives 80.
            if (text.empty() || text.size() > 5) break;
            uint32_t port = 0;
            bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) break;
            for (char c : text) port = port * 10 + static_cast<uint32_t>(c - '0');
            if (port > 65535) break;
            // High byte first: 4001 is 0x0FA1 and becomes 0F A1.
            return std::vector<uint8_t>{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
        }
        case multiaddrValue::name: {
            std::vector<uint8_t> out(text.begin(), text.end());
            if (!validName(out)) break;
            return out;
        }
        case multiaddrValue::peerId: {
            auto id = peerId::fromString(text);
            if (!id) break;
            return id->bytes();
        }
        case multiaddrValue::certhash: {
            auto bytes = multibaseDecode(text);
            // The multihash is decoded only as a check; the bytes returned still carry its header.
            if (!bytes || !decodeMultihash(*bytes)) break;
            return std::move(*bytes);
        }
    }
    return multiaddrErrc::invalidValue;
}

bool validProtocolValue(const multiaddrProtocolInfo& info, std::span<const uint8_t> value) {
    switch (info.value) {
        case multiaddrValue::none:
            return value.empty();
        case multiaddrValue::ip4:
        case multiaddrValue::ip6:
        case multiaddrValue::port:
            // Length is the whole test, as every bit pattern of that size is an address or a port.
            return value.size() == info.fixedSize;
        case multiaddrValue::name:
            return validName(value);
        case multiaddrValue::peerId:
            return bool(peerId::fromBytes(value));
        case multiaddrValue::certhash:
            return bool(decodeMultihash(value));
    }
    return false;
}

std::string formatProtocolValue(const multiaddrProtocolInfo& info, std::span<const uint8_t> value) {
    switch (info.value) {
        case multiaddrValue::none:
            return {};
        case multiaddrValue::ip4:
        case multiaddrValue::ip6: {
            std::array<char, INET6_ADDRSTRLEN> buffer{};
            int family = info.value == multiaddrValue::ip4 ? AF_INET : AF_INET6;
            if (!inet_ntop(family, value.data(), buffer.data(), buffer.size())) return {};
            return buffer.data();
        }
        case multiaddrValue::port:
            // The bytes 0F A1 give 15 * 256 + 161 = 4001.
            return std::to_string((unsigned{value[0]} << 8) | value[1]);
        case multiaddrValue::name:
            return std::string(value.begin(), value.end());
        case multiaddrValue::peerId: {
            auto id = peerId::fromBytes(value);
            return id ? id->toString() : std::string();
        }
        case multiaddrValue::certhash:
            // The base of the parsed text is not kept, so a certhash given in another base prints
            // differently.
            return multibaseEncode(multibase::base64Url, value);
    }
    return {};
}

}  // namespace p2p
