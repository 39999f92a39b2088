// Hostile clients against a real relay and a real `moravine send`, each attack a row: the
// attack runs, and while it still runs a normal send -> receive through that relay must
// complete, with the target's memory and threads staying within a bound. Attackers run in
// this process on 127.0.0.0/8 only; counts stay in the hundreds so the file is quick.

#include "p2p/transport/tcp/tcp_transport.hpp"
#include "src/cli/receive.hpp"
#include "src/peer/identity.hpp"
#include "src/peer/transfer_request.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t fileSize = 1 << 20;
// What an attack may add to its targets' peak memory. The unmended sender pinned 1 MiB per
// length-prefix stream (240 MiB in that row) besides a thread for every stream, up to a
// thousand; what is left is a few KiB per stream and each peer's share of threads. Under
// AddressSanitizer each thread's allocator cache and the quarantine of freed streams count
// too: 50 to 65 MiB in the length-prefix row, 50 to 105 MiB in the idle-stream row, whose
// thousand streams come and go.
constexpr long peakGrowthKiB = 128 * 1024;
constexpr long manyStreamsPeakGrowthKiB = 256 * 1024;
// Handler threads one attacking peer may hold on the sender, and slack for the host's own.
constexpr long handlerShare = static_cast<long>(p2p::host::defaultMaxHandlerThreadsPerPeer);
constexpr long threadSlack = 32;

// The TCP port of a multiaddress like /ip4/127.0.0.1/tcp/PORT/...; 0 when it has none.
unsigned short tcpPortOf(const std::string& address) {
    auto at = address.find("/tcp/");
    if (address.rfind("/ip4/127.0.0.1/", 0) != 0 || at == std::string::npos) return 0;
    return static_cast<unsigned short>(std::stoi(address.substr(at + 5)));
}

// A TCP socket from `source` (any 127.0.0.0/8 address) to 127.0.0.1:`port` that sends
// nothing; -1 when it could not connect.
int silentSocket(const std::string& source, unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the other end closed the socket within `limit` (bytes it sent first are dropped).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[256];
        if (::read(fd, buffer, sizeof buffer) <= 0) return true;
    }
}

// Whether the other end has closed the socket by now, without waiting (bytes it sent first
// are dropped).
bool closedNow(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char buffer[256];
        if (::read(fd, buffer, sizeof buffer) <= 0) return true;
    }
}

// What a row works on: the shared relay, this row's sender and its folder.
struct target {
    relayProcess& relay;
    sendProcess& sender;
    const scratchDir& dir;
};

// A running attack: what it holds stays open until the row ends; afterTransfer runs once
// the normal transfer has completed, for checks that need the attack to have gone on.
struct attack {
    std::vector<std::shared_ptr<void>> held;
    std::function<void()> afterTransfer;
};

struct attackRow {
    std::string name;
    std::function<attack(target&)> start;
    long maxPeakGrowthKiB = peakGrowthKiB;
};

// A peer of the attacker's: a host whose only listener is QUIC on `source` (an address of
// 127.0.0.0/8 other than 127.0.0.1), so that its QUIC dials leave from there and the sender
// sees it as that source, apart from the honest receiver on 127.0.0.1.
class attackerPeer {
public:
    attackerPeer(const std::string& keyPath, const std::string& source) {
        auto key = loadIdentity(keyPath);
        if (!key) {
            ADD_FAILURE() << key.err().text();
            return;
        }
        auto options = peerHostOptions(std::move(*key));
        options.listenAddresses = {p2p::multiaddr::fromString("/ip4/" + source + "/udp/0/quic-v1").value()};
        options.enableHolePunching = false;
        options.enablePortMapping = false;
        auto built = p2p::newHost(std::move(options));
        if (!built) {
            ADD_FAILURE() << built.error().message();
            return;
        }
        host_ = std::move(*built);
    }
    ~attackerPeer() {
        if (host_) host_->close();
    }
    attackerPeer(const attackerPeer&) = delete;
    attackerPeer& operator=(const attackerPeer&) = delete;

    p2p::host& host() { return *host_; }
    bool ok() const { return host_ != nullptr; }
    const p2p::peerId& sender() const { return sender_; }
    void setSender(p2p::peerId id) { sender_ = std::move(id); }

private:
    std::shared_ptr<p2p::host> host_;
    p2p::peerId sender_;
};

// An attacking peer from `source` connected straight to the sender. The sender's addresses
// are known only to the coordinator, so it reaches the sender through the relay first,
// learns its addresses from identify, then dials its QUIC loopback address directly as any
// receiver would.
std::unique_ptr<attackerPeer> attackerAt(target& t, const std::string& name, const std::string& source) {
    auto peer = std::make_unique<attackerPeer>(t.dir / (name + ".key"), source);
    auto senderId = p2p::peerId::fromString(t.sender.peer());
    auto circuit = p2p::multiaddr::fromString(t.relay.address() + "/p2p-circuit/p2p/" + t.sender.peer());
    if (!peer->ok() || !senderId || !circuit) {
        ADD_FAILURE() << "attacker host or sender address";
        return nullptr;
    }
    peer->setSender(*senderId);
    if (auto ec = peer->host().connect(*senderId, {*circuit}, processStartLimit)) {
        ADD_FAILURE() << "connect through the relay: " << ec.message();
        return nullptr;
    }
    std::vector<p2p::multiaddr> direct;
    for (const auto& a : peer->host().peers().addresses(*senderId))
        if (a.isLoopback() && !a.isRelayed() && a.toString().find("/quic-v1") != std::string::npos)
            direct.push_back(a);
    if (auto ec = peer->host().connect(*senderId, direct, processStartLimit)) {
        ADD_FAILURE() << "connect the sender directly: " << ec.message();
        return nullptr;
    }
    // The sender takes part in a limited number of circuits: leave them to honest receivers.
    closeRelayedConnections(peer->host(), *senderId);
    for (const auto& c : peer->host().connectionsToPeer(*senderId)) {
        if (c.isRelayed()) continue;
        EXPECT_NE(c.localAddress.toString().find("/ip4/" + source + "/"), std::string::npos)
            << "the attacker's connection leaves from " << c.localAddress.toString();
    }
    return peer;
}

// The source address of attacker number `n`: each its own, none of them 127.0.0.1.
std::string attackerSource(int n) {
    return "127.0.1." + std::to_string(1 + n);
}

// `peers` attackers each open `perPeer` transfer streams to the sender, write `first` on each
// and then stay silent. Streams over a peer's share of handler threads must be reset at once;
// with `waitForRequestDeadline` the row also waits (about 30 s) to see a held stream reset
// once its request is overdue.
attack openIdleStreams(target& t, int peers, int perPeer, std::vector<uint8_t> first,
                       bool waitForRequestDeadline) {
    struct streams {
        std::vector<std::unique_ptr<attackerPeer>> peers;
        std::vector<std::vector<peerStream>> open;  // per peer, in the order opened
    };
    auto s = std::make_shared<streams>();
    const long threadsBefore = statusField(t.sender.process().pid(), "Threads");
    for (int p = 0; p < peers; ++p) {
        auto peer = attackerAt(t, "attacker" + std::to_string(p), attackerSource(p));
        if (!peer) return {};
        auto& mine = s->open.emplace_back();
        for (int i = 0; i < perPeer; ++i) {
            // A stream over the share may already be reset while it is negotiated.
            auto opened = peer->host().newStream(peer->sender(), {std::string(wire::protocolId)});
            if (!opened) continue;
            peerStream stream(std::move(*opened));
            if (!first.empty()) (void)stream.write(first);
            mine.push_back(std::move(stream));
        }
        s->peers.push_back(std::move(peer));
    }
    // One more stream from each peer is over its share: refused while it is negotiated, or
    // reset right after, well before the sender's 10 s negotiation limit could end it.
    for (auto& peer : s->peers) {
        auto extra = peer->host().newStream(peer->sender(), {std::string(wire::protocolId)});
        if (!extra) continue;
        peerStream stream(std::move(*extra));
        stream.setDeadlineAfter(5s);
        uint8_t byte[1];
        ioResult got = stream.read(byte);
        EXPECT_TRUE(got.err);
        EXPECT_NE(got.err.text(), peerStream::deadlineExceeded().text()) << "not reset by the sender";
    }
    const long threadsDuring = statusField(t.sender.process().pid(), "Threads");
    EXPECT_LE(threadsDuring, threadsBefore + peers * handlerShare + threadSlack)
        << "threads before the attack: " << threadsBefore;

    attack a;
    a.held.push_back(s);
    if (!waitForRequestDeadline) return a;
    a.afterTransfer = [s] {
        // A stream that never completes its request is reset once the request deadline
        // passes, long before the exchange's day-long deadline.
        ASSERT_FALSE(s->open.empty() || s->open.front().empty());
        auto& held = s->open.front().front();
        held.setDeadlineAfter(transferRequestDeadline + 30s);
        uint8_t byte[1];
        ioResult got = held.read(byte);
        EXPECT_TRUE(got.err);
        EXPECT_NE(got.err.text(), peerStream::deadlineExceeded().text()) << "still held by the sender";
    };
    return a;
}

// Free peer identities from one address: `identities` peers, all from 127.0.3.1, each open
// `perPeer` transfer streams and stay silent. Together they ask for more handler threads
// than the sender has; they get one source's share, and streams beyond it are reset at once.
attack freeIdentitiesFromOneAddress(target& t, int identities, int perPeer) {
    struct streams {
        std::vector<std::unique_ptr<attackerPeer>> peers;
        std::vector<peerStream> open;
    };
    auto s = std::make_shared<streams>();
    const long threadsBefore = statusField(t.sender.process().pid(), "Threads");
    for (int p = 0; p < identities; ++p) {
        auto peer = attackerAt(t, "identity" + std::to_string(p), "127.0.3.1");
        if (!peer) return {};
        for (int i = 0; i < perPeer; ++i) {
            auto opened = peer->host().newStream(peer->sender(), {std::string(wire::protocolId)});
            if (opened) s->open.emplace_back(std::move(*opened));
        }
        s->peers.push_back(std::move(peer));
    }
    // One more stream, from yet another identity, is far over the address's share: refused
    // while it is negotiated, or reset right after, not left waiting for its request.
    auto fresh = attackerAt(t, "identity" + std::to_string(identities), "127.0.3.1");
    if (!fresh) return {};
    if (auto extra = fresh->host().newStream(fresh->sender(), {std::string(wire::protocolId)})) {
        peerStream stream(std::move(*extra));
        stream.setDeadlineAfter(5s);
        uint8_t byte[1];
        ioResult got = stream.read(byte);
        EXPECT_TRUE(got.err);
        EXPECT_NE(got.err.text(), peerStream::deadlineExceeded().text()) << "not reset by the sender";
    }
    s->peers.push_back(std::move(fresh));
    const long threadsDuring = statusField(t.sender.process().pid(), "Threads");
    EXPECT_LE(threadsDuring,
              threadsBefore + static_cast<long>(p2p::host::defaultMaxHandlerThreadsPerSource) + threadSlack)
        << "threads before the attack: " << threadsBefore;
    attack a;
    a.held.push_back(s);
    return a;
}

// Request frames far larger than a request (about 100 bytes): the sender refuses the length
// and resets each stream at once rather than hold up to a megabyte for it while it waits.
attack oversizedRequestFrames(target& t, int peers, int perPeer, std::vector<uint8_t> frame) {
    struct streams {
        std::vector<std::unique_ptr<attackerPeer>> peers;
        std::vector<peerStream> open;
    };
    auto s = std::make_shared<streams>();
    for (int p = 0; p < peers; ++p) {
        auto peer = attackerAt(t, "large" + std::to_string(p), attackerSource(10 + p));
        if (!peer) return {};
        for (int i = 0; i < perPeer; ++i) {
            auto opened = peer->host().newStream(peer->sender(), {std::string(wire::protocolId)});
            if (!opened) continue;
            peerStream stream(std::move(*opened));
            // The write may already fail on the reset; what matters is the answer.
            (void)stream.write(frame);
            stream.setDeadlineAfter(5s);
            uint8_t byte[1];
            ioResult got = stream.read(byte);
            EXPECT_TRUE(got.err);
            EXPECT_NE(got.err.text(), peerStream::deadlineExceeded().text()) << "a large request held";
            s->open.push_back(std::move(stream));
        }
        s->peers.push_back(std::move(peer));
    }
    attack a;
    a.held.push_back(s);
    return a;
}

// Sockets that connect from many 127.0.x.y sources to the relay's libp2p TCP port and send
// nothing, each source up to its share, together more than the relay has pending-handshake
// slots: the oldest give way to newer ones, and an honest sender still gets in.
attack silentTcpConnectionsFromManySources(target& t) {
    constexpr size_t slots = p2p::tcp::tcpTransport::maxPendingUpgrades;
    constexpr size_t share = p2p::tcp::tcpTransport::maxPendingUpgradesPerSource;
    constexpr size_t sources = slots / share + 4;
    struct sockets {
        std::vector<int> fds;
        ~sockets() {
            for (int fd : fds) ::close(fd);
        }
    };
    // More sockets than a default descriptor limit allows.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    auto s = std::make_shared<sockets>();
    const unsigned short relayPort = tcpPortOf(t.relay.address());
    EXPECT_NE(relayPort, 0) << t.relay.address();
    for (size_t source = 0; source < sources; ++source) {
        const std::string from =
            "127.0." + std::to_string(10 + source / 200) + "." + std::to_string(1 + source % 200);
        for (size_t i = 0; i < share; ++i) {
            int fd = silentSocket(from, relayPort);
            EXPECT_GE(fd, 0) << from;
            if (fd >= 0) s->fds.push_back(fd);
        }
    }
    EXPECT_EQ(s->fds.size(), sources * share);
    // The first sockets were the oldest when the slots ran out: the relay closed them. The
    // newest are still waiting.
    const size_t evicted = s->fds.size() - slots;
    for (size_t i = 0; i < evicted && i < s->fds.size(); ++i)
        EXPECT_TRUE(closedWithin(s->fds[i], 5s)) << "socket " << i << " was not evicted";
    EXPECT_FALSE(closedNow(s->fds.back())) << "the newest socket was closed";
    attack a;
    a.held.push_back(s);
    return a;
}

// Sockets that connect from several 127.0.0.x sources to the relay's and the sender's libp2p
// TCP ports and send nothing, more from each than its share and more in all than the old
// global cap. Sockets over a source's share must be closed at once.
attack silentTcpConnections(target& t) {
    constexpr int sources = 5;
    constexpr int perSource = 16;
    struct sockets {
        std::vector<int> fds;
        ~sockets() {
            for (int fd : fds) ::close(fd);
        }
    };
    auto s = std::make_shared<sockets>();
    auto scout = attackerAt(t, "scout", "127.0.2.1");
    if (!scout) return {};
    unsigned short senderPort = 0;
    for (const auto& a : scout->host().peers().addresses(scout->sender()))
        if (senderPort == 0 && !a.isRelayed()) senderPort = tcpPortOf(a.toString());
    const unsigned short relayPort = tcpPortOf(t.relay.address());
    EXPECT_NE(relayPort, 0) << t.relay.address();
    EXPECT_NE(senderPort, 0) << "the sender's TCP port";
    for (auto port : {relayPort, senderPort}) {
        for (int source = 0; source < sources; ++source) {
            const std::string from = "127.0.0." + std::to_string(2 + source);
            int last = -1;
            for (int i = 0; i < perSource; ++i) {
                last = silentSocket(from, port);
                if (last >= 0) s->fds.push_back(last);
            }
            EXPECT_GE(last, 0) << from;
            if (last >= 0) {
                EXPECT_TRUE(closedWithin(last, 5s)) << "over the share of " << from << " on port " << port;
            }
        }
    }
    attack a;
    a.held.push_back(s);
    a.held.push_back(std::shared_ptr<attackerPeer>(std::move(scout)));
    return a;
}

// A link at the part-file name the receive will use, pointing at a file it must not touch.
attack plantedLink(target& t, bool hard) {
    const fs::path victim = t.dir / "victim.txt";
    const fs::path out = t.dir / "out";
    writeFile(victim, "the victim's own bytes");
    fs::create_directories(out);
    const fs::path part = out / ("offer.bin" + std::string(partFileSuffix));
    if (hard) {
        fs::create_hard_link(victim, part);
    } else {
        fs::create_symlink(victim, part);
    }
    attack a;
    a.afterTransfer = [victim] { EXPECT_EQ(readFile(victim), "the victim's own bytes"); };
    return a;
}

std::vector<uint8_t> lengthPrefixOnly() {
    // Announces a control frame of 1 MiB, the largest there is, and sends none of it.
    return {0x00, 0x10, 0x00, 0x00};
}

std::vector<uint8_t> nearlyOneMiBFrameStart() {
    // Announces a frame one byte short of 1 MiB and brings its first 64 KiB.
    std::vector<uint8_t> frame{0x00, 0x0f, 0xff, 0xff};
    frame.resize(frame.size() + (64 << 10), '{');
    return frame;
}

class PeerAttacks : public ::testing::TestWithParam<attackRow> {
protected:
    static void SetUpTestSuite() { relay_ = std::make_unique<relayProcess>(); }
    static void TearDownTestSuite() { relay_.reset(); }

    static std::unique_ptr<relayProcess> relay_;
};

std::unique_ptr<relayProcess> PeerAttacks::relay_;

TEST_P(PeerAttacks, ANormalTransferStillCompletesAndMemoryStaysBounded) {
    ASSERT_TRUE(relay_->ready());
    scratchDir dir;
    const std::string content = randomBytes(fileSize, 11);
    writeFile(dir / "offer.bin", content);
    sendProcess sender(*relay_, dir / "offer.bin", dir.path().string(), {"--key", dir / "sender.key"});
    ASSERT_EQ(sender.code().size(), 6u);
    target t{*relay_, sender, dir};

    const long peakSenderBefore = statusField(sender.process().pid(), "VmHWM");
    const long peakRelayBefore = statusField(relay_->pid(), "VmHWM");
    attack running = GetParam().start(t);
    if (::testing::Test::HasFatalFailure()) return;

    auto received =
        runReceive(*relay_, sender.code(), dir / "out", dir.path().string(), {"--key", dir / "receiver.key"});
    EXPECT_EQ(received.exitCode, 0) << received.err;
    EXPECT_EQ(readFile(dir.path() / "out" / "offer.bin"), content);
    EXPECT_NE(received.out.find("SHA256=" + sender.sha256()), std::string::npos) << received.out;

    const long senderGrowth = statusField(sender.process().pid(), "VmHWM") - peakSenderBefore;
    const long relayGrowth = statusField(relay_->pid(), "VmHWM") - peakRelayBefore;
    EXPECT_LE(senderGrowth, GetParam().maxPeakGrowthKiB) << "sender peak grew by " << senderGrowth << " KiB";
    EXPECT_LE(relayGrowth, GetParam().maxPeakGrowthKiB) << "relay peak grew by " << relayGrowth << " KiB";
    std::cout << "[ memory   ] sender peak +" << senderGrowth << " KiB, relay peak +" << relayGrowth
              << " KiB\n";
    if (running.afterTransfer) running.afterTransfer();
}

const attackRow rows[] = {
    {"IdleStreamsFromThreePeers", [](target& t) { return openIdleStreams(t, 3, 370, {}, true); },
     manyStreamsPeakGrowthKiB},
    {"LengthPrefixOnlyFrames",
     [](target& t) { return oversizedRequestFrames(t, 3, 80, lengthPrefixOnly()); }},
    {"SilentTcpConnectionsFromFiveSources", silentTcpConnections},
    {"SilentTcpConnectionsFromManySources", silentTcpConnectionsFromManySources},
    {"FreeIdentitiesFromOneAddress", [](target& t) { return freeIdentitiesFromOneAddress(t, 20, 64); },
     manyStreamsPeakGrowthKiB},
    {"NearlyOneMiBRequestFrames",
     [](target& t) { return oversizedRequestFrames(t, 3, 40, nearlyOneMiBFrameStart()); }},
    {"HardLinkAtThePartFileName", [](target& t) { return plantedLink(t, true); }},
    {"SymbolicLinkAtThePartFileName", [](target& t) { return plantedLink(t, false); }},
};

INSTANTIATE_TEST_SUITE_P(Rows, PeerAttacks, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<attackRow>& info) { return info.param.name; });

}  // namespace
}  // namespace moravine::testing
