/*
 * Converts multiaddrs between text, bytes and a list of components, and answers questions about
 * them. Both parsers check each component against the protocol table and then hand the list to the
 * constructor, which writes the binary form, so components and bytes stay in step. The editing
 * methods copy a range of components and go through the same constructor, leaving the original
 * untouched. The classification methods look only at the first component, either an IP or a DNS
 * name, and do no lookups.
 */
#include "p2p/multiaddr/multiaddr.hpp"

#include "p2p/encoding/varint.hpp"
#include "p2p/multiaddr/errors.hpp"

#include <algorithm>

namespace p2p {

namespace {

using address = boost::asio::ip::address;

// A leading IP, IPv4-mapped IPv6 turned into IPv4 for classification.
std::optional<address> classifiedIp(const multiaddr& a) {
    auto ip = a.ipAddress();
    if (ip && ip->is_v6() && ip->to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip->to_v6());
    return ip;
}

bool inV4(uint32_t ip, uint32_t prefix, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (ip & mask) == (prefix & mask);
}

constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

bool v4Private(uint32_t ip) {
    return inV4(ip, v4(10, 0, 0, 0), 8) || inV4(ip, v4(172, 16, 0, 0), 12) ||
           inV4(ip, v4(192, 168, 0, 0), 16) || inV4(ip, v4(100, 64, 0, 0), 10);
}

bool v4Public(uint32_t ip) {
    static constexpr struct {
        uint32_t prefix;
        int bits;
    } special[] = {
        {v4(0, 0, 0, 0), 8},        // "this network"
        {v4(127, 0, 0, 0), 8},      // loopback
        {v4(169, 254, 0, 0), 16},   // link-local
        {v4(192, 0, 0, 0), 24},     // IETF protocol assignments
        {v4(192, 0, 2, 0), 24},     // documentation (TEST-NET-1)
        {v4(198, 18, 0, 0), 15},    // benchmarking
        {v4(198, 51, 100, 0), 24},  // documentation (TEST-NET-2)
        {v4(203, 0, 113, 0), 24},   // documentation (TEST-NET-3)
        {v4(224, 0, 0, 0), 4},      // multicast
        {v4(240, 0, 0, 0), 4},      // reserved, broadcast
    };
    if (v4Private(ip)) return false;
    return std::none_of(std::begin(special), std::end(special),
                        [&](const auto& s) { return inV4(ip, s.prefix, s.bits); });
}

// Matches "localhost" and names below it, ignoring ASCII case. Suffixes must be given in lower
// case because only the name is folded.
bool isLocalhostName(std::string_view name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto endsWith = [&](std::string_view suffix) {
        if (name.size() < suffix.size()) return false;
        auto tail = name.substr(name.size() - suffix.size());
        return std::equal(tail.begin(), tail.end(), suffix.begin(),
                          [&](char a, char b) { return lower(a) == b; });
    };
    // A fully qualified name may end in a dot: "localhost." is treated as "localhost".
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // The suffix includes its dot, so "a.localhost" matches and "mylocalhost" does not.
    return (name.size() == 9 && endsWith("localhost")) || endsWith(".localhost");
}

// The name of a leading /dns, /dns4 or /dns6 component.
std::optional<std::string_view> leadingName(const multiaddr& a) {
    if (a.empty()) return std::nullopt;
    const auto& c = a.components().front();
    if (c.code != multiaddrProtocol::dns && c.code != multiaddrProtocol::dns4 &&
        c.code != multiaddrProtocol::dns6)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(c.value.data()), c.value.size());
}

}  // namespace

std::string multiaddrComponent::valueString() const {
    const auto* info = findProtocol(static_cast<uint64_t>(code));
    return info ? formatProtocolValue(*info, value) : std::string();
}

// Checks nothing: each code must be in the protocol table and each value valid, as the parsers
// ensure.
multiaddr::multiaddr(std::vector<multiaddrComponent> components) : components_(std::move(components)) {
    for (const auto& c : components_) {
        appendVarint(bytes_, static_cast<uint64_t>(c.code));
        const auto* info = findProtocol(static_cast<uint64_t>(c.code));
        // Only values of variable size carry a length prefix. A fixedSize of 0 marks them, and a
        // decoder knows the other sizes from the code alone.
        if (info->value != multiaddrValue::none && info->fixedSize == 0) appendVarint(bytes_, c.value.size());
        bytes_.insert(bytes_.end(), c.value.begin(), c.value.end());
    }
}

boost::system::result<multiaddr> multiaddr::fromString(std::string_view text) {
    if (text.empty() || text == "/") return multiaddrErrc::empty;
    if (text.front() != '/') return multiaddrErrc::invalidSyntax;
    text.remove_prefix(1);
    // One trailing slash is tolerated. The text cannot be empty here since "/" was refused above,
    // but "//" becomes empty now and fails in the loop as invalidSyntax.
    if (text.back() == '/') text.remove_suffix(1);

    auto next = [&text]() -> std::optional<std::string_view> {
        // A null data pointer means the end, while an empty part between slashes keeps a non-null
        // one. That lets the loop tell "no more parts" from an empty name.
        if (text.data() == nullptr) return std::nullopt;  // consumed
        auto slash = text.find('/');
        auto part = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
        return part;
    };

    std::vector<multiaddrComponent> components;
    while (auto name = next()) {
        if (name->empty()) return multiaddrErrc::invalidSyntax;
        const auto* info = findProtocol(*name);
        if (!info) return multiaddrErrc::unknownProtocol;
        multiaddrComponent c{info->code, {}};
        if (info->value != multiaddrValue::none) {
            auto value = next();
            if (!value) return multiaddrErrc::missingValue;
            auto parsed = parseProtocolValue(*info, *value);
            if (!parsed) return parsed.error();
            c.value = std::move(*parsed);
        }
        components.push_back(std::move(c));
    }
    return multiaddr(std::move(components));
}

boost::system::result<multiaddr> multiaddr::fromBytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return multiaddrErrc::empty;
    // Reads one varint and advances `bytes` past it; on failure `bytes` stays where it was.
    auto varint = [&bytes]() -> boost::system::result<uint64_t> {
        decodedVarint v;
        switch (decodeVarint(bytes, v)) {
            case varintStatus::ok:
                bytes = bytes.subspan(v.length);
                return v.value;
            case varintStatus::incomplete:
                return multiaddrErrc::truncated;
            case varintStatus::malformed:
                break;
        }
        return multiaddrErrc::malformedVarint;
    };

    std::vector<multiaddrComponent> components;
    while (!bytes.empty()) {
        auto code = varint();
        if (!code) return code.error();
        const auto* info = findProtocol(*code);
        if (!info) return multiaddrErrc::unknownProtocol;
        uint64_t size = info->fixedSize;
        if (info->value != multiaddrValue::none && size == 0) {
            auto length = varint();
            if (!length) return length.error();
            size = *length;
        }
        // Compared as 64-bit numbers before the casts below, so a huge declared length is refused
        // and not cut down to a small one.
        if (size > bytes.size()) return multiaddrErrc::truncated;
        auto value = bytes.first(static_cast<size_t>(size));
        bytes = bytes.subspan(static_cast<size_t>(size));
        // Accessors such as port() and ipAddress() read values without checking their length and
        // depend on this.
        if (!validProtocolValue(*info, value)) return multiaddrErrc::invalidValue;
        components.push_back({info->code, {value.begin(), value.end()}});
    }
    return multiaddr(std::move(components));
}

// An empty multiaddr gives an empty string, which fromString refuses.
std::string multiaddr::toString() const {
    std::string out;
    for (const auto& c : components_) {
        out += '/';
        out += c.name();
        const auto* info = findProtocol(static_cast<uint64_t>(c.code));
        if (info->value != multiaddrValue::none) {
            out += '/';
            out += formatProtocolValue(*info, c.value);
        }
    }
    return out;
}

multiaddr multiaddr::encapsulate(const multiaddr& inner) const {
    auto components = components_;
    components.insert(components.end(), inner.components_.begin(), inner.components_.end());
    return multiaddr(std::move(components));
}

// Cuts at the last component with this code and drops all that follows: with two /p2p components,
// only the second and its tail go.
multiaddr multiaddr::decapsulate(protocol code) const {
    auto it = std::find_if(components_.rbegin(), components_.rend(),
                           [code](const multiaddrComponent& c) { return c.code == code; });
    if (it == components_.rend()) return *this;
    // base() of a reverse iterator points one past the element found, so the 1 is taken off to
    // exclude that element too.
    return multiaddr({components_.begin(), it.base() - 1});
}

multiaddr multiaddr::decapsulate(const multiaddr& inner) const {
    if (inner.empty()) return *this;
    // The last match counts, and everything after it goes as well: A/B/C/B/D without B leaves
    // A/B/C.
    auto it = std::find_end(components_.begin(), components_.end(), inner.components_.begin(),
                            inner.components_.end());
    if (it == components_.end()) return *this;
    return multiaddr({components_.begin(), it});
}

bool multiaddr::hasProtocol(protocol code) const {
    return std::any_of(components_.begin(), components_.end(),
                       [code](const multiaddrComponent& c) { return c.code == code; });
}

std::optional<std::string> multiaddr::valueFor(protocol code) const {
    for (const auto& c : components_)
        if (c.code == code) return c.valueString();
    return std::nullopt;
}

// Only a final /p2p names the peer; one followed by further components is ignored.
std::optional<p2p::peerId> multiaddr::peerId() const {
    if (components_.empty() || components_.back().code != protocol::p2p) return std::nullopt;
    auto id = p2p::peerId::fromBytes(components_.back().value);
    if (!id) return std::nullopt;  // cannot happen: values were checked when built
    return *id;
}

splitAddress multiaddr::splitPeerId() const {
    auto id = peerId();
    if (!id) return {*this, std::nullopt};
    return {multiaddr({components_.begin(), components_.end() - 1}), std::move(*id)};
}

std::optional<boost::asio::ip::address> multiaddr::ipAddress() const {
    if (components_.empty()) return std::nullopt;
    const auto& c = components_.front();
    if (c.code == protocol::ip4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(c.value.begin(), c.value.end(), b.begin());
        return address(boost::asio::ip::address_v4(b));
    }
    if (c.code == protocol::ip6) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(c.value.begin(), c.value.end(), b.begin());
        return address(boost::asio::ip::address_v6(b));
    }
    return std::nullopt;
}

std::optional<uint16_t> multiaddr::port(protocol code) const {
    // Only these two have the two-byte value read below.
    if (code != protocol::tcp && code != protocol::udp) return std::nullopt;
    for (const auto& c : components_)
        if (c.code == code) return static_cast<uint16_t>((c.value[0] << 8) | c.value[1]);
    return std::nullopt;
}

bool multiaddr::isLoopback() const {
    if (auto name = leadingName(*this)) return isLocalhostName(*name);
    auto ip = classifiedIp(*this);
    return ip && ip->is_loopback();
}

bool multiaddr::isLinkLocal() const {
    auto ip = classifiedIp(*this);
    if (!ip) return false;
    if (ip->is_v4()) return inV4(ip->to_v4().to_uint(), v4(169, 254, 0, 0), 16);
    return ip->to_v6().is_link_local();
}

// DNS names are neither private nor link-local here, since no IP is known for them.
bool multiaddr::isPrivate() const {
    auto ip = classifiedIp(*this);
    if (!ip) return false;
    if (ip->is_v4()) return v4Private(ip->to_v4().to_uint());
    return (ip->to_v6().to_bytes()[0] & 0xfe) == 0xfc;  // fc00::/7
}

bool multiaddr::isPublic() const {
    if (auto name = leadingName(*this)) return !isLocalhostName(*name);
    auto ip = classifiedIp(*this);
    if (!ip) return false;
    if (ip->is_v4()) return v4Public(ip->to_v4().to_uint());
    auto b = ip->to_v6().to_bytes();
    bool globalUnicast = (b[0] & 0xe0) == 0x20;                                         // 2000::/3
    bool documentation = b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;  // 2001:db8::/32
    return globalUnicast && !documentation;
}

}  // namespace p2p

// Hashes the binary form, so equal component lists hash alike however their text was written.
size_t std::hash<p2p::multiaddr>::operator()(const p2p::multiaddr& address) const noexcept {
    const auto& b = address.bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
