#pragma once
// The multiaddr protocols we know, with their codes from the multiformats table
// (https://github.com/multiformats/multiaddr/blob/master/protocols.csv), and the value codec
// of each: how a value looks in text and in binary, and which values are valid.

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

enum class multiaddrProtocol : uint32_t {
    ip4 = 4,
    tcp = 6,
    ip6 = 41,
    ip6zone = 42,
    dns = 53,
    dns4 = 54,
    dns6 = 55,
    dnsaddr = 56,
    udp = 273,
    webrtcDirect = 280,
    webrtc = 281,
    p2pCircuit = 290,
    p2p = 421,  // also read as "ipfs", its old name
    tls = 448,
    sni = 449,
    noise = 454,
    quic = 460,
    quicV1 = 461,
    webtransport = 465,
    certhash = 466,
    ws = 477,
    wss = 478,
    http = 480,
};

// How a protocol's value is written.
enum class multiaddrValue {
    none,      // no value
    ip4,       // 4 bytes; dotted quad
    ip6,       // 16 bytes; RFC 5952 text
    port,      // 2 bytes big-endian; decimal 0..65535
    name,      // length-prefixed bytes; the text itself, non-empty and without '/'
    peerId,    // length-prefixed peer ID multihash; base58btc (CID text accepted)
    certhash,  // length-prefixed multihash; multibase text, printed as base64url
};

struct multiaddrProtocolInfo {
    multiaddrProtocol code;
    std::string_view name;
    multiaddrValue value;
    size_t fixedSize;  // value bytes for fixed-size values, 0 for none or length-prefixed
};

const multiaddrProtocolInfo* findProtocol(uint64_t code);
const multiaddrProtocolInfo* findProtocol(std::string_view name);
std::string_view protocolName(multiaddrProtocol code);

// Text value -> binary value (without length prefix); multiaddrErrc::invalidValue on failure.
boost::system::result<std::vector<uint8_t>> parseProtocolValue(const multiaddrProtocolInfo& info,
                                                               std::string_view text);
// Whether binary value bytes are valid for the protocol.
bool validProtocolValue(const multiaddrProtocolInfo& info, std::span<const uint8_t> value);
// Binary value (already validated) -> text value.
std::string formatProtocolValue(const multiaddrProtocolInfo& info, std::span<const uint8_t> value);

}  // namespace p2p
