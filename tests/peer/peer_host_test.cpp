#include "src/peer/peer_host.hpp"

#include "src/peer/identity.hpp"
#include "tests/peer/peer_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

namespace moravine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

p2p::awaitable<std::string> securityOf(std::shared_ptr<p2p::basicHost> core, uint64_t connectionId) {
    auto conn = core->network()->connectionById(connectionId);
    co_return conn ? std::string(conn->securityProtocol()) + " " + std::string(conn->muxerProtocol()) : "";
}

TEST(PeerHost, CreatesTheKeyFileOnceAndKeepsThePeerId) {
    tempFolder dir;
    fs::path key = dir.path() / ".moravine" / "sender.key";
    p2p::peerId first;
    {
        auto h = makePeerHost(key);
        ASSERT_TRUE(h);
        first = h->id();
        auto loaded = loadIdentity(key);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->peerId(), first);
        h->close();
    }
    std::string bytes = readFile(key);
    EXPECT_EQ(bytes.size(), 68u);
    auto again = makePeerHost(key);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id(), first);
    EXPECT_EQ(readFile(key), bytes);
}

TEST(PeerHost, ACorruptKeyFileFailsWithTheDecodingErrorAndStaysUnchanged) {
    tempFolder dir;
    struct case_t {
        std::string name;
        std::string content;
    };
    const case_t cases[] = {
        {"empty", ""},
        {"random", std::string("\x37\x99\x01\xfe\x42\x00\x13", 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path key = dir.path() / (c.name + ".key");
        {
            std::ofstream out(key, std::ios::binary);
            out << c.content;
        }
        auto h = newPeerHost(key);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.err().text(), "malformed key");
        EXPECT_EQ(readFile(key), c.content);
    }
}

TEST(PeerHost, TwoHostsHaveTheirOwnIdsAndSystemChosenPortsOnEveryInterface) {
    tempFolder dir;
    auto a = makePeerHost(dir.path() / "a.key");
    auto b = makePeerHost(dir.path() / "b.key");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id(), b->id());

    // 0.0.0.0 is reported once per interface, always with the one port of its listener.
    auto ports = [](p2p::host& h, p2p::multiaddrProtocol code) {
        std::set<uint16_t> found;
        for (const auto& address : h.listenAddresses()) {
            EXPECT_TRUE(address.hasProtocol(p2p::multiaddrProtocol::ip4)) << address.toString();
            if (code == p2p::multiaddrProtocol::udp && !address.hasProtocol(p2p::multiaddrProtocol::quicV1))
                continue;
            if (auto port = address.port(code)) found.insert(*port);
        }
        return found;
    };
    for (auto code : {p2p::multiaddrProtocol::tcp, p2p::multiaddrProtocol::udp}) {
        SCOPED_TRACE(static_cast<int>(code));
        auto portsA = ports(*a, code);
        auto portsB = ports(*b, code);
        ASSERT_EQ(portsA.size(), 1u);
        ASSERT_EQ(portsB.size(), 1u);
        EXPECT_NE(*portsA.begin(), 0);
        EXPECT_NE(*portsA.begin(), *portsB.begin());
    }
    EXPECT_FALSE(loopbackAddresses(*a).empty());
}

TEST(PeerHost, TcpConnectionsUseTlsFirstAndYamuxAndIdentifyEachOther) {
    tempFolder dir;
    auto a = makePeerHost(dir.path() / "a.key");
    auto b = makePeerHost(dir.path() / "b.key");
    ASSERT_TRUE(a && b);
    std::vector<p2p::multiaddr> tcp;
    for (const auto& address : loopbackAddresses(*b))
        if (address.hasProtocol(p2p::multiaddrProtocol::tcp)) tcp.push_back(address);
    ASSERT_EQ(tcp.size(), 1u);
    auto ec = a->connect(b->id(), tcp, safetyTimeout);
    ASSERT_FALSE(ec) << ec.message();

    auto conns = a->connectionsToPeer(b->id());
    ASSERT_EQ(conns.size(), 1u);
    std::string negotiated = a->thread()->call<std::string>(
        [core = a->core(), id = conns[0].id] { return securityOf(core, id); }, "");
    EXPECT_EQ(negotiated, "/tls/1.0.0 /yamux/1.0.0");

    // Identify ran both ways: each knows the other's protocols.
    b->waitForIdentify(a->id(), safetyTimeout);
    EXPECT_TRUE(a->peers().supports(b->id(), "/ipfs/id/1.0.0"));
    EXPECT_TRUE(b->peers().supports(a->id(), "/ipfs/id/1.0.0"));
}

TEST(PeerHost, HostsConnectOverQuic) {
    tempFolder dir;
    auto a = makePeerHost(dir.path() / "a.key");
    auto b = makePeerHost(dir.path() / "b.key");
    ASSERT_TRUE(a && b);
    std::vector<p2p::multiaddr> quic;
    for (const auto& address : loopbackAddresses(*b))
        if (address.hasProtocol(p2p::multiaddrProtocol::quicV1)) quic.push_back(address);
    ASSERT_EQ(quic.size(), 1u);
    auto ec = a->connect(b->id(), quic, safetyTimeout);
    ASSERT_FALSE(ec) << ec.message();
    auto conns = a->connectionsToPeer(b->id());
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(conns[0].remoteAddress.hasProtocol(p2p::multiaddrProtocol::quicV1));

    b->setStreamHandler("/moravine-test/echo/1", p2p::testing::echo);
    auto s = a->newStream(b->id(), {"/moravine-test/echo/1"});
    ASSERT_TRUE(s) << s.error().message();
    const auto sent = p2p::testing::pattern(300 * 1024, 5);
    ASSERT_FALSE(s->write(sent));
    ASSERT_FALSE(s->closeWrite());
    auto [got, readEc] = p2p::testing::readAll(*s);
    EXPECT_FALSE(readEc) << readEc.message();
    EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace moravine
