#pragma once
// Counts inbound handshakes in progress on one listener, in all and per source, so that a
// listener can turn a new one away before it costs anything. A source is one host (an IPv4
// address, an IPv6 /64: address_prefix.hpp).
//
// - Each source has a share; a handshake over its source's share is refused. A single client
//   that opens connections and then stays silent holds at most its share.
// - When the listener is full, the oldest handshake in progress gives way to the new one
//   instead of the new one being refused. Honest handshakes finish within a few round trips,
//   so the oldest are the ones a client opened and left silent: many sources holding their
//   shares of idle sockets then delay a newcomer by nothing, where refusing it would lock
//   every new peer out until the idle ones time out.
//
// Not thread-safe: each listener uses its own on its network thread.

#include "p2p/core/address_prefix.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace p2p {

class pendingHandshakes {
public:
    // Names one counted handshake; ids grow with age.
    using id = uint64_t;

    struct admission {
        id admitted = 0;
        // The oldest handshake, which gave its slot to this one: no longer counted, and the
        // caller ends it now.
        std::optional<id> evicted;
    };

    pendingHandshakes(size_t limit, size_t perSourceLimit) : limit_(limit), perSourceLimit_(perSourceLimit) {}

    // Counts a new handshake from `source`; nullopt (nothing counted) when that source is at
    // its share or a limit is 0.
    std::optional<admission> tryAdd(const boost::asio::ip::address& source);
    // The handshake `handshake` is over, however it ended. An id no longer counted (evicted,
    // removed before) changes nothing.
    void remove(id handshake);

    size_t size() const { return byAge_.size(); }
    size_t from(const boost::asio::ip::address& source) const;

private:
    void forget(std::map<id, addressPrefix>::iterator it);

    size_t limit_;
    size_t perSourceLimit_;
    id next_ = 1;
    std::map<id, addressPrefix> byAge_;
    std::map<addressPrefix, size_t> bySource_;
};

}  // namespace p2p
