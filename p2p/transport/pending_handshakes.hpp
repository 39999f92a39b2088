#pragma once
// Counts inbound handshakes in progress on one listener, in all and per source, so that a
// listener can refuse a new one before it costs anything. A global cap alone lets a single
// client that opens connections and then stays silent fill every slot until its handshakes
// time out, and nobody else gets in; a share per source keeps the rest of the world served
// while a few sources misbehave.
//
// A source is an IPv4 address, or an IPv6 /64 prefix: one IPv6 host usually holds a whole
// /64, so counting single IPv6 addresses would give it billions of shares.
//
// Not thread-safe: each listener uses its own on its network thread.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace p2p {

class pendingHandshakes {
public:
    pendingHandshakes(size_t limit, size_t perSourceLimit) : limit_(limit), perSourceLimit_(perSourceLimit) {}

    // Counts a new handshake from `source`; false (nothing counted) when the listener or
    // that source is at its limit.
    bool tryAdd(const boost::asio::ip::address& source);
    // The handshake that tryAdd counted for `source` is over, however it ended.
    void remove(const boost::asio::ip::address& source);

    size_t size() const { return total_; }
    size_t from(const boost::asio::ip::address& source) const;

private:
    using sourceKey = std::array<uint8_t, 9>;  // family byte, then the address or /64 prefix
    static sourceKey keyOf(const boost::asio::ip::address& source);

    size_t limit_;
    size_t perSourceLimit_;
    size_t total_ = 0;
    std::map<sourceKey, size_t> bySource_;
};

}  // namespace p2p
