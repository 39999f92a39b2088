/*
 * Turns listen addresses into a list of ports to map and works out, from the results it is told,
 * when to ask again and which external addresses hold. The constructor fills the list and nothing
 * later adds or removes entries, so the indexes from due() stay valid for granted() and failed(),
 * which set the next due time. externalAddresses() needs both an external address and a granted
 * port, and builds its list afresh on each call.
 */
#include "p2p/nat/mapping_table.hpp"

#include <algorithm>

namespace p2p::nat {

namespace {

// `address` with its IP and port replaced, the components after them kept.
std::optional<multiaddr> rewrite(const multiaddr& address, const asio::ip::address_v4& ip, uint16_t port) {
    // parts[1] is read unchecked: the table holds only addresses that mappableAddress() accepted,
    // which have at least two components. With external port 5001, /udp/4001/quic-v1 becomes
    // /udp/5001/quic-v1.
    const auto& parts = address.components();
    std::string text =
        "/ip4/" + ip.to_string() + "/" + std::string(parts[1].name()) + "/" + std::to_string(port);
    for (size_t i = 2; i < parts.size(); ++i) {
        text += "/";
        text += parts[i].name();
        auto value = parts[i].valueString();
        if (!value.empty()) text += "/" + value;
    }
    auto out = multiaddr::fromString(text);
    if (!out) return std::nullopt;
    return *out;
}

}  // namespace

std::optional<std::pair<protocol, uint16_t>> mappableAddress(const multiaddr& address) {
    const auto& parts = address.components();
    if (parts.size() < 2 || parts[0].code != multiaddrProtocol::ip4) return std::nullopt;
    if (address.isLoopback() || address.isRelayed()) return std::nullopt;
    protocol proto;
    if (parts[1].code == multiaddrProtocol::tcp) {
        // Plain TCP only: /tcp/P/ws and friends share the port, but we advertise the plain one.
        if (parts.size() != 2) return std::nullopt;
        proto = protocol::tcp;
    } else if (parts[1].code == multiaddrProtocol::udp) {
        proto = protocol::udp;
    } else {
        return std::nullopt;
    }
    auto port = address.port(parts[1].code);
    // Port 0 asks the system to pick a port, so it names nothing a gateway could forward to.
    if (!port || *port == 0) return std::nullopt;
    return std::pair{proto, *port};
}

mappingTable::mappingTable(const std::vector<multiaddr>& listenAddresses, clock::time_point now) {
    for (const auto& address : listenAddresses) {
        auto wanted = mappableAddress(address);
        if (!wanted) continue;
        // One entry per protocol and port: listeners on two IPs with the same TCP port share one
        // request to the gateway.
        auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const mapping& m) {
            return m.proto == wanted->first && m.internalPort == wanted->second;
        });
        if (it == mappings_.end()) {
            mappings_.push_back(mapping{wanted->first, wanted->second, {}, std::nullopt, now});
            // push_back may have moved the elements, so the iterator is taken anew.
            it = std::prev(mappings_.end());
        }
        if (std::find(it->listenAddresses.begin(), it->listenAddresses.end(), address) ==
            it->listenAddresses.end())
            it->listenAddresses.push_back(address);
    }
}

std::vector<size_t> mappingTable::due(clock::time_point now) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < mappings_.size(); ++i)
        if (mappings_[i].due <= now) out.push_back(i);
    return out;
}

std::optional<mappingTable::clock::time_point> mappingTable::nextDue() const {
    std::optional<clock::time_point> out;
    for (const auto& m : mappings_)
        if (!out || m.due < *out) out = m.due;
    return out;
}

void mappingTable::granted(size_t index, grantedMapping grant, clock::time_point now) {
    auto& m = mappings_.at(index);
    m.externalPort = grant.externalPort;
    // A lifetime of 3600 s makes the mapping due after 1800 s; one of 1 s halves to 0 in whole
    // seconds and is raised to 1 s.
    if (grant.lifetime.count() > 0) {
        // At least a second, so that a gateway granting tiny lifetimes cannot make us spin.
        m.due = now + std::max<clock::duration>(grant.lifetime / renewDivisor, std::chrono::seconds(1));
    } else {
        m.due = now + permanentRecheck;
    }
}

void mappingTable::failed(size_t index, clock::time_point now) {
    auto& m = mappings_.at(index);
    // Without a port, externalAddresses() leaves this mapping out until a later request is
    // granted.
    m.externalPort.reset();
    m.due = now + retryInterval;
}

void mappingTable::setExternalAddress(std::optional<asio::ip::address_v4> address) {
    if (address && (address->is_unspecified() || address->is_loopback() || address->is_multicast()))
        address.reset();
    external_ = address;
}

std::vector<multiaddr> mappingTable::externalAddresses() const {
    std::vector<multiaddr> out;
    if (!external_) return out;
    for (const auto& m : mappings_) {
        if (!m.externalPort) continue;
        for (const auto& address : m.listenAddresses) {
            auto rewritten = rewrite(address, *external_, *m.externalPort);
            // Listeners on two IPs with the same port can rewrite to the same external address,
            // which is listed once.
            if (rewritten && std::find(out.begin(), out.end(), *rewritten) == out.end())
                out.push_back(std::move(*rewritten));
        }
    }
    return out;
}

}  // namespace p2p::nat
