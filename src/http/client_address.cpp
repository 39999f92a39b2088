/*
 * Works out which client a request came from and turns an address into a key for grouping clients.
 * clientAddress starts from the connection's peer and looks at the forwarding header only when
 * that peer is the given proxy. clientKey then maps addresses that likely belong to one client to
 * the same text.
 */
#include "src/http/client_address.hpp"

#include "src/http/request.hpp"

#include <cstdio>

namespace moravine::http {

namespace asio = boost::asio;

namespace {

std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<asio::ip::address> parseIP(std::string_view text) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

}  // namespace

std::string clientKey(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    auto v6 = address.to_v6();
    // An IPv4 client seen through an IPv6 socket gets the same key as over plain IPv4.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    asio::ip::address_v6::bytes_type prefix{};
    // Keeps 8 of the 16 bytes, so all addresses of one /64 network share a key.
    std::copy(bytes.begin(), bytes.begin() + 8, prefix.begin());
    return asio::ip::address_v6(prefix).to_string() + "/64";
}

std::optional<asio::ip::address> hostOfEndpoint(std::string_view endpoint) {
    // The last colon, since an IPv6 host contains others.
    size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = endpoint.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return parseIP(host);
}

std::optional<asio::ip::address> clientAddress(const request& r,
                                               const std::optional<asio::ip::address>& trustedProxy) {
    auto peer = hostOfEndpoint(r.remoteAddress());
    if (!peer || !trustedProxy || *peer != *trustedProxy) return peer;
    std::string_view last;
    // Later fields overwrite earlier ones, and the last comma-separated entry is taken, because a
    // proxy appends the address it saw: "a" followed by "b, c" gives "c".
    for (const auto& field : r.headers()) {
        if (boost::beast::iequals(field.name_string(), "X-Forwarded-For")) last = field.value();
    }
    size_t comma = last.rfind(',');
    std::string_view entry = trimSpaces(comma == std::string_view::npos ? last : last.substr(comma + 1));
    // An empty or unparsable entry falls back to the peer, here the proxy itself.
    if (entry.empty()) return peer;
    if (auto forwarded = parseIP(entry)) return forwarded;
    return peer;
}

}  // namespace moravine::http
