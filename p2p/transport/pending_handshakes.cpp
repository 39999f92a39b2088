#include "p2p/transport/pending_handshakes.hpp"

#include <algorithm>

namespace p2p {

pendingHandshakes::sourceKey pendingHandshakes::keyOf(const boost::asio::ip::address& source) {
    sourceKey key{};
    auto address = source;
    // A v4 client reaching a dual-stack socket shows up as ::ffff:a.b.c.d: the same source.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (address.is_v4()) {
        key[0] = 4;
        auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
    } else {
        key[0] = 6;
        auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.begin() + 8, key.begin() + 1);
    }
    return key;
}

bool pendingHandshakes::tryAdd(const boost::asio::ip::address& source) {
    if (total_ >= limit_) return false;
    auto& mine = bySource_[keyOf(source)];
    if (mine >= perSourceLimit_) return false;
    ++mine;
    ++total_;
    return true;
}

void pendingHandshakes::remove(const boost::asio::ip::address& source) {
    auto it = bySource_.find(keyOf(source));
    if (it == bySource_.end() || it->second == 0) return;
    if (--it->second == 0) bySource_.erase(it);
    --total_;
}

size_t pendingHandshakes::from(const boost::asio::ip::address& source) const {
    auto it = bySource_.find(keyOf(source));
    return it == bySource_.end() ? 0 : it->second;
}

}  // namespace p2p
