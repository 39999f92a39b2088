// Circuit relay v2 between our stack and js-libp2p: the real `moravine relay` process or a
// js-libp2p relay in the middle, and a peer of either kind at each end. One end takes a
// slot on the relay, the other reaches it through its circuit address; test streams must
// arrive intact and the connection must stay relayed.

#include "tests/netns/netns.hpp"
#include "tests/support/interop_run.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace moravine::testing {
namespace {

enum class side { ours, js };
enum class relayKind { moravine, js };
enum class via { tcp, quic };  // how every peer reaches the relay

const char* loopbackPrefix(via v) {
    return v == via::quic ? "/ip4/127.0.0.1/udp/" : "/ip4/127.0.0.1/tcp/";
}

// Few MiB each way: a relayed stream goes through two muxers and the relay's splice.
const std::string steps = "ping,identify,echo,sink:4194304,source:4194304,connections";
constexpr auto runLimit = std::chrono::seconds(90);

std::vector<std::string> peerCommand(side s, std::vector<std::string> args, via v = via::tcp) {
    if (s == side::js) {
        // A js peer has only the transport it is given.
        if (v == via::quic) args.insert(args.end(), {"--transport", "quic"});
        return jsPeerCommand(std::move(args));
    }
    std::vector<std::string> argv = {INTEROP_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The first line with `prefix` whose value starts with `valuePrefix`; other lines with the
// prefix are skipped (a relay listening on every interface lists each of them).
std::optional<std::string> waitForValue(childProcess& p, const std::string& prefix,
                                        const std::string& valuePrefix) {
    while (auto value = p.waitForLinePrefix(prefix, std::chrono::seconds(30)))
        if (startsWith(*value, valuePrefix)) return value;
    return std::nullopt;
}

// A relay of either kind, running beside the test.
class relayProcess {
public:
    relayProcess(relayKind kind, via v) {
        if (kind == relayKind::moravine) {
            dir_ = makeTempDir();
            process_ = std::make_unique<childProcess>(
                std::vector<std::string>{moravineBinary(), "relay", "--tcp", "0", "--udp", "0", "--http",
                                         "127.0.0.1:0", "--key", dir_ + "/relay.key"});
            address_ = waitForValue(*process_, "RELAY_ADDR=", loopbackPrefix(v));
        } else {
            process_ = std::make_unique<childProcess>(peerCommand(side::js, {"--relay-service"}, v));
            address_ = waitForValue(*process_, "ADDR=", loopbackPrefix(v));
        }
    }
    ~relayProcess() {
        process_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // The relay's loopback address on the chosen transport, with /p2p/<relay>.
    const std::optional<std::string>& address() const { return address_; }
    std::string errText() { return process_->errText(); }

private:
    std::string dir_;
    std::unique_ptr<childProcess> process_;
    std::optional<std::string> address_;
};

struct caseT {
    const char* name;
    relayKind relay;
    side listener;  // takes the slot on the relay
    side dialer;    // reaches the listener through the relay
    via transport = via::tcp;
};

void PrintTo(const caseT& c, std::ostream* os) {
    *os << c.name;
}

class RelayInterop : public ::testing::TestWithParam<caseT> {};

TEST_P(RelayInterop, StreamsCrossTheRelayIntact) {
    const auto& c = GetParam();
    relayProcess relay(c.relay, c.transport);
    ASSERT_TRUE(relay.address()) << relay.errText();

    childProcess listener(peerCommand(c.listener, {"--reserve", *relay.address()}, c.transport));
    // The listener's address through the relay, reached at the relay's address we chose.
    auto circuit = waitForValue(listener, "CIRCUIT=", *relay.address() + "/p2p-circuit/p2p/");
    ASSERT_TRUE(circuit) << listener.errText() << relay.errText();

    auto dialer =
        runProcess(peerCommand(c.dialer, {"--dial", *circuit, "--run", steps}, c.transport), runLimit);
    auto found = interopResults(dialer.out);
    EXPECT_EQ(dialer.exitCode, 0) << dialer.out << dialer.err;
    EXPECT_EQ(found["DONE"], "ok") << dialer.err;
    for (const char* step : {"ECHO", "SINK", "SOURCE"}) EXPECT_EQ(found[step], "ok") << step;
    EXPECT_TRUE(found.count("PING")) << dialer.out;
    // Every step went over the relayed connection: there is no other to the listener.
    const std::string& connections = found["CONNECTIONS"];
    EXPECT_TRUE(startsWith(connections, *relay.address() + "/p2p-circuit")) << connections;
    EXPECT_EQ(connections.find(','), std::string::npos) << connections;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RelayInterop,
    ::testing::Values(
        caseT{"JsPeersThroughOurRelay", relayKind::moravine, side::js, side::js},
        caseT{"JsDialsOursThroughOurRelay", relayKind::moravine, side::ours, side::js},
        caseT{"OursDialsJsThroughOurRelay", relayKind::moravine, side::js, side::ours},
        caseT{"JsPeersThroughOurRelayOverQuic", relayKind::moravine, side::js, side::js, via::quic},
        caseT{"OurPeersThroughJsRelay", relayKind::js, side::ours, side::ours},
        caseT{"JsDialsOursThroughJsRelay", relayKind::js, side::ours, side::js},
        caseT{"JsDialsOursThroughJsRelayOverQuic", relayKind::js, side::ours, side::js, via::quic}),
    [](const auto& info) { return std::string(info.param.name); });

// A js-libp2p relay with its default limits (two minutes, 128 KiB) announces them with the
// reservation, and cuts a relayed connection that carries more: our client reads the limit,
// and our stream ends with an error rather than hanging.
TEST(RelayInteropLimits, JsRelayLimitIsReadAndEndsALongerStream) {
    childProcess relay(peerCommand(side::js, {"--relay-service", "--relay-limits"}));
    auto relayAddress = waitForValue(relay, "ADDR=", "/ip4/127.0.0.1/tcp/");
    ASSERT_TRUE(relayAddress) << relay.errText();

    childProcess listener({INTEROP_PEER, "--reserve", *relayAddress});
    auto limit = listener.waitForLinePrefix("LIMIT=");
    ASSERT_TRUE(limit) << listener.errText();
    // The duration is read as sent; js-libp2p 4.2.13 sends its two minutes as 120000, in
    // milliseconds, where the libp2p circuit v2 spec counts seconds.
    EXPECT_TRUE(startsWith(*limit, "duration=")) << *limit;
    EXPECT_FALSE(startsWith(*limit, "duration=0 ")) << *limit;
    EXPECT_NE(limit->find(" data=131072"), std::string::npos) << *limit;
    auto circuit = waitForValue(listener, "CIRCUIT=", *relayAddress + "/p2p-circuit/p2p/");
    ASSERT_TRUE(circuit) << listener.errText();

    auto dialer = runProcess({INTEROP_PEER, "--dial", *circuit, "--run", "ping,sink:1048576"}, runLimit);
    auto found = interopResults(dialer.out);
    EXPECT_NE(dialer.exitCode, -1) << "the dialer hung: " << dialer.out;
    EXPECT_TRUE(found.count("PING")) << "the circuit never worked: " << dialer.out << dialer.err;
    EXPECT_NE(found["SINK"], "ok") << dialer.out;
    EXPECT_NE(found["DONE"], "ok") << dialer.out;
}

// DCUtR between js-libp2p and us needs addresses that js-libp2p deems public: it neither
// offers nor dials private or loopback ones. So the three hosts live on loopback addresses of
// a network namespace of their own, from a public range (nothing there can leave the
// namespace), and a firewall drops unsolicited connections to the dialling side, as the NAT
// in front of it would: only the DCUtR exchange can bring the two peers together directly.
class publicLoopback {
public:
    static constexpr const char* relayIp = "11.0.0.1";
    static constexpr const char* dialerIp = "11.0.0.2";
    static constexpr const char* listenerIp = "11.0.0.3";

    publicLoopback() {
        if (!ns_.ok()) {
            error_ = "cannot create a network namespace";
            return;
        }
        for (const char* ip : {relayIp, dialerIp, listenerIp}) {
            auto added =
                runProcess({"ip", "-n", ns_.name(), "addr", "add", std::string(ip) + "/32", "dev", "lo"});
            if (added.exitCode != 0) {
                error_ = "ip addr add: " + added.err;
                return;
            }
        }
        const std::vector<std::vector<std::string>> rules = {
            {"add", "table", "inet", "dcutr"},
            {"add", "chain", "inet", "dcutr", "input", "{ type filter hook input priority filter ; }"},
            {"add", "rule", "inet", "dcutr", "input", "ip", "daddr", dialerIp, "tcp", "flags", "syn", "ct",
             "state", "new", "drop"}};
        for (const auto& rule : rules) {
            auto argv = inside({"nft"});
            argv.insert(argv.end(), rule.begin(), rule.end());
            auto done = runProcess(argv);
            if (done.exitCode != 0) {
                error_ = "nft: " + done.err;
                return;
            }
        }
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // `argv` run inside the namespace.
    std::vector<std::string> inside(std::vector<std::string> argv) const {
        std::vector<std::string> out = {"ip", "netns", "exec", ns_.name()};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // Listen (and announce) arguments of a peer at `ip`. js-libp2p announces a public
    // address only once something confirms it, so it gets a fixed port to announce.
    static std::vector<std::string> listenArgs(side s, const std::string& ip, int jsPort) {
        if (s == side::ours) return {"--listen", "/ip4/" + ip + "/tcp/0", "--holepunch"};
        std::string address = "/ip4/" + ip + "/tcp/" + std::to_string(jsPort);
        return {"--listen", address, "--announce", address, "--dcutr"};
    }

private:
    p2p::testing::netns::bareNamespace ns_;
    std::string error_;
};

struct punchCase {
    const char* name;
    side listener;  // B in the DCUtR spec: takes the relayed connection and starts the upgrade
    side dialer;    // A: dials through the relay, behind its "NAT"
};

void PrintTo(const punchCase& c, std::ostream* os) {
    *os << c.name;
}

class DcutrInterop : public ::testing::TestWithParam<punchCase> {};

TEST_P(DcutrInterop, RelayedConnectionBecomesDirect) {
    const auto& c = GetParam();
    std::string why;
    if (!p2p::testing::netns::available(why)) GTEST_SKIP() << why;
    publicLoopback net;
    ASSERT_TRUE(net.ok()) << net.error();

    childProcess relay(net.inside({INTEROP_PEER, "--relay-service", "--listen",
                                   std::string("/ip4/") + publicLoopback::relayIp + "/tcp/0"}));
    auto relayAddress = relay.waitForLinePrefix("ADDR=");
    ASSERT_TRUE(relayAddress) << relay.errText();

    auto listenerArgs = publicLoopback::listenArgs(c.listener, publicLoopback::listenerIp, 4003);
    listenerArgs.insert(listenerArgs.end(), {"--reserve", *relayAddress});
    childProcess listener(net.inside(peerCommand(c.listener, listenerArgs)));
    auto circuit = waitForValue(listener, "CIRCUIT=", *relayAddress + "/p2p-circuit/p2p/");
    ASSERT_TRUE(circuit) << listener.errText();

    auto dialerArgs = publicLoopback::listenArgs(c.dialer, publicLoopback::dialerIp, 4002);
    dialerArgs.insert(dialerArgs.end(), {"--dial", *circuit, "--run", "echo,direct,connections"});
    auto dialer = runProcess(net.inside(peerCommand(c.dialer, dialerArgs)), runLimit);
    auto found = interopResults(dialer.out);
    EXPECT_EQ(found["DONE"], "ok") << dialer.out << dialer.err;
    EXPECT_EQ(found["ECHO"], "ok");
    // The direct connection reaches the listener's own address: the firewall lets no
    // connection to the dialler in unless the dialler's own punch opened the way.
    EXPECT_TRUE(startsWith(found["DIRECT"], std::string("/ip4/") + publicLoopback::listenerIp + "/tcp/"))
        << found["DIRECT"];

    // Our side reports the upgrade it took part in, in its role; as the listener, after at
    // least one DCUtR exchange (attempts=0 would mean a plain dial got through).
    if (c.dialer == side::ours) {
        EXPECT_TRUE(startsWith(found["HOLEPUNCH"], "ok side=client")) << found["HOLEPUNCH"];
    } else {
        auto outcome = listener.waitForLinePrefix("HOLEPUNCH=");
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(startsWith(*outcome, "ok side=server attempts=")) << *outcome;
        EXPECT_FALSE(startsWith(*outcome, "ok side=server attempts=0")) << *outcome;
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, DcutrInterop,
                         ::testing::Values(punchCase{"JsDialsOurs", side::ours, side::js},
                                           punchCase{"OursDialsJs", side::js, side::ours}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace moravine::testing
