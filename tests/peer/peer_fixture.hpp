#pragma once
// Peer hosts for the peer-layer tests: built by newPeerHost from key files in a fresh
// folder, and dialled over their 127.0.0.1 addresses only.

#include "src/peer/peer_host.hpp"
#include "tests/p2p/blocking/host_fixture.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace moravine::testing {

using namespace std::chrono_literals;
using p2p::testing::safetyTimeout;

// A fresh folder, removed with everything in it when the object goes.
class tempFolder {
public:
    tempFolder() : path_(makeTempDir()) {}
    ~tempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    tempFolder(const tempFolder&) = delete;
    tempFolder& operator=(const tempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::shared_ptr<p2p::host> makePeerHost(const std::filesystem::path& keyPath) {
    auto h = newPeerHost(keyPath);
    EXPECT_TRUE(h) << (h ? "" : h.err().text());
    return h ? *h : nullptr;
}

// The host's addresses on 127.0.0.1.
inline std::vector<p2p::multiaddr> loopbackAddresses(p2p::host& h) {
    std::vector<p2p::multiaddr> out;
    for (const auto& a : h.listenAddresses()) {
        if (a.isLoopback()) out.push_back(a);
    }
    return out;
}

// Connects `from` to `to` over 127.0.0.1.
inline void connectLoopback(p2p::host& from, p2p::host& to) {
    auto addresses = loopbackAddresses(to);
    ASSERT_FALSE(addresses.empty());
    auto ec = from.connect(to.id(), addresses, safetyTimeout);
    ASSERT_FALSE(ec) << ec.message();
}

}  // namespace moravine::testing
