// Reservation hoarding against a real relay: peers with fresh identities, each from a
// loopback address of its own (127.0.x.y; the relay counts an IPv4 address and its /24),
// reserve as many slots as the relay lets them. Each row checks that they got exactly their
// shares, and that a normal send -> receive through the same relay still completes while
// they hold them. The relay runs with small shares so that a few dozen peers show them.

#include "p2p/blocking/host_builder.hpp"
#include "p2p/blocking/relay_host.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

constexpr size_t perAddressShare = 3;
constexpr size_t perSubnetShare = 6;

struct hoardRow {
    std::string name;
    std::vector<std::string> sources;  // the addresses the peers come from
    size_t peersPerSource;
    size_t granted;  // reservations the relay must grant them in all
};

class RelayAttacks : public ::testing::TestWithParam<hoardRow> {
protected:
    static void SetUpTestSuite() {
        relay_ = std::make_unique<relayProcess>(std::vector<std::string>{
            "--max-reservations", "64", "--max-reservations-per-ip", std::to_string(perAddressShare),
            "--max-reservations-per-subnet", std::to_string(perSubnetShare)});
    }
    static void TearDownTestSuite() { relay_.reset(); }

    // A host whose only listener is QUIC on `source`, so its dials to the relay's QUIC
    // address leave from there.
    static std::shared_ptr<p2p::host> peerFrom(const std::string& source) {
        p2p::hostOptions options(p2p::privateKey::generateEd25519().value());
        options.listenAddresses = {p2p::multiaddr::fromString("/ip4/" + source + "/udp/0/quic-v1").value()};
        options.enableRelayClient = true;
        auto built = p2p::newHost(std::move(options));
        EXPECT_TRUE(built) << (built ? "" : built.error().message());
        return built ? *built : nullptr;
    }

    static std::unique_ptr<relayProcess> relay_;
};

std::unique_ptr<relayProcess> RelayAttacks::relay_;

TEST_P(RelayAttacks, PeersGetTheirSharesAndANormalTransferStillCompletes) {
    ASSERT_TRUE(relay_->ready());
    std::string quicAddress;
    for (const auto& a : relay_->loopbackAddresses())
        if (a.find("/quic-v1/") != std::string::npos) quicAddress = a;
    ASSERT_FALSE(quicAddress.empty()) << "the relay printed no QUIC address on 127.0.0.1";
    auto relayInfo = parsePeerAddress(quicAddress);
    ASSERT_TRUE(relayInfo) << relayInfo.err().text();
    const long relayThreadsBefore = statusField(relay_->pid(), "Threads");

    std::vector<std::shared_ptr<p2p::host>> peers;
    size_t granted = 0;
    for (const auto& source : GetParam().sources) {
        for (size_t i = 0; i < GetParam().peersPerSource; ++i) {
            auto peer = peerFrom(source);
            ASSERT_TRUE(peer);
            auto reserved =
                p2p::relay::reserve(*peer, relayInfo->id, relayInfo->addresses, processStartLimit);
            for (const auto& c : peer->connectionsToPeer(relayInfo->id))
                EXPECT_NE(c.localAddress.toString().find("/ip4/" + source + "/"), std::string::npos)
                    << "the peer's connection leaves from " << c.localAddress.toString();
            if (reserved) ++granted;
            peers.push_back(std::move(peer));
        }
    }
    EXPECT_EQ(granted, GetParam().granted);

    scratchDir dir;
    const std::string content = randomBytes(256 << 10, 5);
    writeFile(dir / "offer.bin", content);
    sendProcess sender(*relay_, dir / "offer.bin", dir.path().string(), {"--key", dir / "sender.key"});
    ASSERT_EQ(sender.code().size(), 6u) << "the sender could not reserve";
    auto received =
        runReceive(*relay_, sender.code(), dir / "out", dir.path().string(), {"--key", dir / "receiver.key"});
    EXPECT_EQ(received.exitCode, 0) << received.err;
    EXPECT_EQ(readFile(dir.path() / "out" / "offer.bin"), content);
    // The relay serves every peer from its network thread: holding reservations costs it no
    // thread of its own.
    EXPECT_LE(statusField(relay_->pid(), "Threads"), relayThreadsBefore + 4);
    std::cout << "[ relay    ] " << granted << " of " << peers.size() << " reservations granted\n";
    for (auto& peer : peers) peer->close();
}

const hoardRow rows[] = {
    {"ManyIdentitiesFromOneAddress", {"127.0.20.1"}, 12, perAddressShare},
    {"ManyAddressesInOneSubnet",
     {"127.0.21.1", "127.0.21.2", "127.0.21.3", "127.0.21.4", "127.0.21.5"},
     perAddressShare,
     perSubnetShare},
    {"SeveralSubnetsEachHoldTheirShare",
     {"127.0.22.1", "127.0.22.2", "127.0.22.3", "127.0.23.1", "127.0.23.2", "127.0.23.3"},
     perAddressShare,
     2 * perSubnetShare},
};

INSTANTIATE_TEST_SUITE_P(Rows, RelayAttacks, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<hoardRow>& info) { return info.param.name; });

}  // namespace
}  // namespace moravine::testing
