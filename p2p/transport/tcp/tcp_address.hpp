#pragma once
// Converting between TCP endpoints and their multiaddresses: /ip4/A/tcp/P and /ip6/A/tcp/P.

#include "p2p/core/asio.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace p2p::tcp {

// The endpoint of a plain TCP address; nothing for anything else (DNS names, /ws, ...).
std::optional<asio::ip::tcp::endpoint> toEndpoint(const multiaddr& address);
multiaddr toMultiaddr(const asio::ip::tcp::endpoint& endpoint);

}  // namespace p2p::tcp
