#pragma once
// A multiaddress (https://github.com/multiformats/multiaddr): a sequence of protocol
// components such as /ip4/1.2.3.4/udp/4001/quic-v1/p2p/12D3KooW..., with a text and a binary
// form. A multiaddr value is always valid (every way to build one checks its input) or
// empty (default-constructed, or what is left after decapsulating everything). Immutable
// value type: copy freely, safe to share between threads as const.

#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiaddr/protocols.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

struct splitAddress;

struct multiaddrComponent {
    multiaddrProtocol code;
    std::vector<uint8_t> value;  // the binary value, without its length prefix

    std::string_view name() const { return protocolName(code); }
    // The value in its text form ("127.0.0.1", "4001", a base58 peer ID); empty for none.
    std::string valueString() const;

    friend bool operator==(const multiaddrComponent&, const multiaddrComponent&) = default;
};

class multiaddr {
public:
    using protocol = multiaddrProtocol;

    multiaddr() = default;

    // "/ip4/127.0.0.1/tcp/80"; one trailing '/' is allowed. /ipfs/ is read as /p2p/.
    static boost::system::result<multiaddr> fromString(std::string_view text);
    // The binary form: (<code varint><value>)+, variable values prefixed by a length varint.
    static boost::system::result<multiaddr> fromBytes(std::span<const uint8_t> bytes);

    // The canonical text: /p2p values in base58btc, IPv6 compressed, certhash in base64url.
    std::string toString() const;
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const std::vector<multiaddrComponent>& components() const { return components_; }
    bool empty() const { return components_.empty(); }

    // This address followed by `inner`.
    multiaddr encapsulate(const multiaddr& inner) const;
    // Everything before the last occurrence of `code`; unchanged when it does not occur.
    multiaddr decapsulate(protocol code) const;
    // Everything before the last occurrence of `inner` as a sequence of components;
    // unchanged when it does not occur (or is empty).
    multiaddr decapsulate(const multiaddr& inner) const;

    bool hasProtocol(protocol code) const;
    // The text value of the first component with `code`; nullopt when none has it.
    std::optional<std::string> valueFor(protocol code) const;
    // The peer of a final /p2p component; nullopt when the address does not end in one.
    std::optional<p2p::peerId> peerId() const;

    // An address split at a final /p2p component into the part that reaches the peer and
    // the peer's ID: "/ip4/1.2.3.4/tcp/1/p2p/Qm..." -> ("/ip4/1.2.3.4/tcp/1", Qm...).
    splitAddress splitPeerId() const;

    // Whether the address goes through a relay (contains /p2p-circuit).
    bool isRelayed() const { return hasProtocol(protocol::p2pCircuit); }

    // The IP address of a leading /ip4 or /ip6 component (IPv4-mapped IPv6 stays IPv6).
    std::optional<boost::asio::ip::address> ipAddress() const;
    // The port of the first /tcp or /udp component, as asked.
    std::optional<uint16_t> port(protocol code) const;

    // Classification of the leading IP address (IPv4-mapped IPv6 classified as IPv4).
    // For /dns* names only "localhost" (and names under it) count as loopback.
    bool isLoopback() const;
    bool isLinkLocal() const;
    // RFC 1918 private, RFC 6598 shared (carrier-grade NAT) and RFC 4193 unique local ranges.
    bool isPrivate() const;
    // A globally routable unicast address: not loopback, link-local, private, unspecified,
    // multicast, documentation, benchmarking or reserved. A /dns* name counts as public
    // unless it is loopback; anything not starting with an IP or name is not public.
    bool isPublic() const;

    friend bool operator==(const multiaddr& a, const multiaddr& b) { return a.bytes_ == b.bytes_; }
    friend std::strong_ordering operator<=>(const multiaddr& a, const multiaddr& b) {
        return a.bytes_ <=> b.bytes_;
    }

private:
    explicit multiaddr(std::vector<multiaddrComponent> components);

    std::vector<multiaddrComponent> components_;
    std::vector<uint8_t> bytes_;
};

struct splitAddress {
    multiaddr transport;
    std::optional<peerId> peer;  // nullopt when the address had no final /p2p
};

}  // namespace p2p

template <>
struct std::hash<p2p::multiaddr> {
    size_t operator()(const p2p::multiaddr& address) const noexcept;
};
