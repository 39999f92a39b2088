#pragma once
// Who a request comes from, for per-client bounds (connections, failed attempts).
//
// A client is an IPv4 address, or an IPv6 /64: one host or home network is handed a whole /64
// (RFC 6177), so counting single IPv6 addresses would give one machine 2^64 identities.
// IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
//
// Behind a reverse proxy every connection comes from the proxy. Only when the direct peer is
// the proxy the operator named as trusted is its "X-Forwarded-For" header believed, and then
// only its last entry: the one the proxy itself appended, naming the address it accepted the
// connection from. Earlier entries were written by the client and prove nothing. A header
// from any other peer is ignored, so clients cannot pick their own identity.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace moravine::http {

class request;

// The key of the client at `address`: "203.0.113.7", or "2001:db8:1:2::/64".
std::string clientKey(const boost::asio::ip::address& address);

// The address part of "ip:port" or "[v6]:port" (request::remoteAddress); nothing when it does
// not parse.
std::optional<boost::asio::ip::address> hostOfEndpoint(std::string_view endpoint);

// The address a request comes from: the peer's, or, when the peer is `trustedProxy`, the last
// entry of the last "X-Forwarded-For" field if it holds an IP address.
std::optional<boost::asio::ip::address> clientAddress(
    const request& r, const std::optional<boost::asio::ip::address>& trustedProxy);

}  // namespace moravine::http
