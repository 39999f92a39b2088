/*
 * Converts by way of the text form: toEndpoint() splits the printed address and checks its parts,
 * while toMultiaddr() prints an endpoint and parses the result.
 */
#include "p2p/transport/tcp/tcp_address.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace p2p::tcp {

namespace {
std::vector<std::string_view> parts(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        if (text.front() == '/') text.remove_prefix(1);
        auto slash = text.find('/');
        out.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash);
    }
    return out;
}
}  // namespace

std::optional<asio::ip::tcp::endpoint> toEndpoint(const multiaddr& address) {
    std::string text = address.toString();
    auto p = parts(text);
    if (p.size() != 4 || (p[0] != "ip4" && p[0] != "ip6") || p[2] != "tcp") return std::nullopt;
    error_code ec;
    auto ip = asio::ip::make_address(std::string(p[1]), ec);
    if (ec) return std::nullopt;
    unsigned port = 0;
    auto [end, perr] = std::from_chars(p[3].data(), p[3].data() + p[3].size(), port);
    // Digits must fill the whole part. The port is parsed as unsigned so that 70000 is refused
    // here; the cast below would turn it into 4464.
    if (perr != std::errc() || end != p[3].data() + p[3].size() || port > 65535) return std::nullopt;
    return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
}

multiaddr toMultiaddr(const asio::ip::tcp::endpoint& endpoint) {
    auto ip = endpoint.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v6()) {  // a zone ("%eth0") has no multiaddr form
        auto v6 = ip.to_v6();
        v6.scope_id(0);
        ip = v6;
    }
    std::string text =
        fmt::format("/{}/{}/tcp/{}", ip.is_v4() ? "ip4" : "ip6", ip.to_string(), endpoint.port());
    return multiaddr::fromString(text).value();
}

}  // namespace p2p::tcp
