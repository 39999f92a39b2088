// The relay mode as operators run it: the real executable in a fresh working folder.

#include "p2p/host/interface_addresses.hpp"
#include "src/coordinator/client.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/peer/identity.hpp"
#include "src/peer/routes.hpp"
#include "tests/peer/peer_fixture.hpp"
#include "tests/support/http_test_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

namespace moravine {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace testing;

// What the relay printed at startup, with the line prefixes removed. `coordinator` is the URL as
// printed and `addresses` keeps the order of the output.
struct relayLines {
    std::string peer;
    std::vector<std::string> addresses;
    std::string coordinator;
};

// Reads the three kinds of lines in their order; nullopt (with a test failure) on anything else.
std::optional<relayLines> readRelayLines(childProcess& relay) {
    relayLines out;
    auto first = relay.readLine();
    // The peer line must come first. A missing line and a wrong one fail alike, with the relay's
    // log in the message.
    if (!first || !first->starts_with("MORAVINE_RELAY_PEER=")) {
        ADD_FAILURE() << "first line: " << first.value_or("<none>") << "\nstderr: " << relay.errText();
        return std::nullopt;
    }
    out.peer = first->substr(std::string_view("MORAVINE_RELAY_PEER=").size());
    // Takes address lines until the coordinator line, which ends the reading. Later output stays
    // unread, so a caller can still check what follows. An empty address list is accepted here;
    // callers check for it where it matters.
    while (auto line = relay.readLine()) {
        if (line->starts_with("RELAY_ADDR=")) {
            out.addresses.push_back(line->substr(std::string_view("RELAY_ADDR=").size()));
            continue;
        }
        if (line->starts_with("COORDINATOR=")) {
            out.coordinator = line->substr(std::string_view("COORDINATOR=").size());
            return out;
        }
        ADD_FAILURE() << "unexpected line: " << *line;
        return std::nullopt;
    }
    // Reached when the output ended before a coordinator line, for instance because the relay
    // exited early.
    ADD_FAILURE() << "no coordinator line; stderr: " << relay.errText();
    return std::nullopt;
}

// A port nobody listens on right now. Another process could take it before the relay does;
// the ports come from the ephemeral range, where that is rare.
uint16_t freeTcpPort() {
    asio::io_context ioc;
    // Port 0 makes the system choose a port. The acceptor closes on return, which releases it for
    // the relay.
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool tcpPortFree(const std::string& ip, uint16_t port) {
    asio::io_context ioc;
    tcp::acceptor a(ioc);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    // Binds only if the socket opened, so `ec` keeps the first error. Binding is enough to learn
    // whether the port is taken, and the socket closes on return, leaving the port free.
    if (!ec) a.bind(tcp::endpoint(asio::ip::make_address(ip), port), ec);
    return !ec;
}

bool udpPortFree(uint16_t port) {
    asio::io_context ioc;
    asio::ip::udp::socket s(ioc);
    boost::system::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    // Binds to all interfaces, as the test that calls this starts a relay on its default UDP port.
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    return !ec;
}

unsigned modeOf(const fs::path& path) {
    // Zeroed so that after a failed stat the function returns mode 0 instead of leftover memory.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask removes the file type bits: a regular file with mode 0100600 gives 0600.
    return st.st_mode & 07777;
}

std::vector<std::string> relayCommand(std::vector<std::string> flags) {
    std::vector<std::string> argv{moravineBinary(), "relay"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
}

// Every line the mode writes to its log starts with the time of day to the microsecond.
void expectLogLine(const std::string& errText, const std::string& message) {
    // The message is escaped first, so its dots, brackets and similar characters match literally:
    // `a.b` becomes `a\.b`. The line may stand at the start of the log or after another line, but
    // must end right after the message.
    std::regex line("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} " +
                    std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n");
    EXPECT_TRUE(std::regex_search(errText, line)) << "log: " << errText;
}

// Starts the relay twice in one folder. The first run checks the printed lines, the health answer
// and the quiet log; the second must print the same peer, which shows that the key file was kept
// and read again.
TEST(RelayMode, PrintsItsPeerItsAddressesAndTheCoordinatorAndKeepsItsKey) {
    tempFolder dir;
    const uint16_t httpPort = freeTcpPort();
    const std::string http = "127.0.0.1:" + std::to_string(httpPort);
    std::string firstPeer;
    {
        // The inner scope ends this relay before the second one starts. The flags mix one and two
        // dashes, and values after a blank or an equals sign, since all these forms must work.
        childProcess relay(relayCommand({"--tcp", "0", "-udp=0", "--http=" + http}), dir.path());
        auto lines = readRelayLines(relay);
        ASSERT_TRUE(lines);
        EXPECT_EQ(lines->coordinator, "http://" + http);
        firstPeer = lines->peer;
        auto id = p2p::peerId::fromString(firstPeer);
        ASSERT_TRUE(id) << firstPeer;
        ASSERT_FALSE(lines->addresses.empty());
        bool loopback = false, tcp = false, quic = false;
        for (const auto& text : lines->addresses) {
            // Each line is a complete relay multiaddress that the other modes accept.
            auto info = parsePeerAddress(text);
            ASSERT_TRUE(info) << text << ": " << info.err().text();
            // Each address must carry the ID from the peer line, so a client can use either.
            EXPECT_EQ(info->id, *id);
            ASSERT_EQ(info->addresses.size(), 1u);
            EXPECT_TRUE(info->addresses[0].hasProtocol(p2p::multiaddrProtocol::ip4)) << text;
            loopback = loopback || info->addresses[0].isLoopback();
            (info->addresses[0].hasProtocol(p2p::multiaddrProtocol::quicV1) ? quic : tcp) = true;
        }
        EXPECT_TRUE(loopback);
        // With port 0 for both transports the relay must still announce at least one TCP and one
        // QUIC address.
        EXPECT_TRUE(tcp && quic);

        auto health = httpRequest(http, "GET", "/health");
        ASSERT_FALSE(health.err) << health.err.text();
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body, "{\"ok\":true}\n");
        // Nothing goes to the log while it serves.
        EXPECT_EQ(relay.errText(), "");
    }

    fs::path key = dir.path() / ".moravine" / "relay.key";
    // Folder and key file must be open to their owner alone.
    EXPECT_EQ(modeOf(dir.path() / ".moravine"), 0700u);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(fs::file_size(key), 68u);

    // Uses the same folder but a newly chosen HTTP port, so nothing but the key file links the two
    // runs.
    childProcess again(
        relayCommand({"--tcp=0", "--udp", "0", "-http", "127.0.0.1:" + std::to_string(freeTcpPort())}),
        dir.path());
    auto lines = readRelayLines(again);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->peer, firstPeer);
}

TEST(RelayMode, TheKeyFlagNamesTheIdentityFile) {
    tempFolder dir;
    // The folder starts empty, so loadIdentity has to create the key here, along with its parent
    // folder. The relay must then print the ID of this key instead of making its own.
    auto identity = loadIdentity(dir.path() / "keys" / "mine.key");
    ASSERT_TRUE(identity);
    childProcess relay(relayCommand({"--key", (dir.path() / "keys" / "mine.key").string(), "--tcp=0",
                                     "--udp=0", "--http=127.0.0.1:" + std::to_string(freeTcpPort())}),
                       dir.path());
    auto lines = readRelayLines(relay);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->peer, identity->peerId().toString());
    // With the flag given, the default key folder must not appear.
    EXPECT_FALSE(fs::exists(dir.path() / ".moravine"));
}

TEST(RelayMode, WithNoFlagsItUsesTheFixedPortsAndTheLocalCoordinator) {
    // The defaults are fixed ports, so another program holding one of them would fail the test for
    // no fault of the relay. The checks match what the relay binds: 4001 on all interfaces and
    // 8088 on loopback.
    if (!tcpPortFree("0.0.0.0", 4001) || !udpPortFree(4001) || !tcpPortFree("127.0.0.1", 8088))
        GTEST_SKIP() << "port 4001 or 8088 is in use on this machine";
    tempFolder dir;
    childProcess relay(relayCommand({}), dir.path());
    auto lines = readRelayLines(relay);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->coordinator, "http://127.0.0.1:8088");
    bool tcp = false, quic = false;
    for (const auto& text : lines->addresses) {
        auto info = parsePeerAddress(text);
        ASSERT_TRUE(info);
        ASSERT_EQ(info->addresses.size(), 1u);
        const auto& address = info->addresses[0];
        // A TCP address has its port in the tcp part; a QUIC address runs over UDP and has it in
        // the udp part.
        if (address.hasProtocol(p2p::multiaddrProtocol::tcp)) {
            tcp = true;
            EXPECT_EQ(address.port(p2p::multiaddrProtocol::tcp), 4001) << text;
        } else {
            quic = true;
            EXPECT_TRUE(address.hasProtocol(p2p::multiaddrProtocol::quicV1)) << text;
            EXPECT_EQ(address.port(p2p::multiaddrProtocol::udp), 4001) << text;
        }
    }
    EXPECT_TRUE(tcp && quic);
    EXPECT_TRUE(fs::exists(dir.path() / ".moravine" / "relay.key"));
    auto health = httpRequest("127.0.0.1:8088", "GET", "/health");
    EXPECT_EQ(health.status, 200) << health.err.text();
}

TEST(RelayMode, AnEmptyHostInTheHttpAddressServesEveryInterface) {
    tempFolder dir;
    const std::string port = std::to_string(freeTcpPort());
    childProcess relay(relayCommand({"--tcp=0", "--udp=0", "--http=:" + port}), dir.path());
    auto lines = readRelayLines(relay);
    ASSERT_TRUE(lines);
    // The line repeats the flag's text after the scheme, so an empty host stays empty in the URL.
    // It cannot be used for requests as it is, hence the list of hosts below.
    EXPECT_EQ(lines->coordinator, "http://:" + port);

    std::vector<std::string> hosts{"127.0.0.1"};
    for (const auto& address : p2p::interfaceAddresses()) {
        // Adds the machine's other IPv4 addresses. IPv6 addresses are left out because they would
        // need brackets before the port is appended.
        if (address.is_v4() && !address.is_loopback()) hosts.push_back(address.to_string());
    }
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        auto health = httpRequest(host + ":" + port, "GET", "/health");
        ASSERT_FALSE(health.err) << health.err.text();
        EXPECT_EQ(health.status, 200);
    }
}

// The relay prints its lines before the coordinator listens, so a taken HTTP port shows up only
// after a complete output: all lines, then the end of output, exit code 1 and one log line.
TEST(RelayMode, ATakenCoordinatorPortEndsTheProcessAfterEveryLine) {
    tempFolder dir;
    asio::io_context ioc;
    tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string http = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

    childProcess relay(relayCommand({"--tcp=0", "--udp=0", "--http=" + http}), dir.path());
    auto lines = readRelayLines(relay);
    ASSERT_TRUE(lines);
    EXPECT_FALSE(lines->addresses.empty());
    EXPECT_EQ(lines->coordinator, "http://" + http);
    // nullopt means the output has ended, so the coordinator line was the last.
    EXPECT_EQ(relay.readLine(), std::nullopt);
    EXPECT_EQ(relay.wait(), 1);
    std::string log = relay.errText();
    EXPECT_NE(log.find("in use"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// Unlike a taken HTTP port, a relay port that is in use or out of range must stop the process
// before it prints anything.
TEST(RelayMode, RelayPortProblemsFailBeforeAnyLine) {
    tempFolder dir;
    asio::io_context ioc;
    // Opened, bound and set listening step by step, because the acceptor constructor that takes an
    // endpoint turns on SO_REUSEADDR by default.
    tcp::acceptor taken(ioc);
    taken.open(tcp::v4());
    taken.bind(tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
    taken.listen();
    const std::string takenPort = std::to_string(taken.local_endpoint().port());
    asio::ip::udp::socket takenUdp(ioc, asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
    const std::string takenUdpPort = std::to_string(takenUdp.local_endpoint().port());

    struct case_t {
        std::string name;
        std::vector<std::string> flags;
    };
    // The largest valid port is 65535, so 65536 is the first one too large.
    const case_t cases[] = {
        {"tcp port in use", {"--tcp", takenPort}},    {"tcp port too large", {"--tcp", "65536"}},
        {"negative tcp port", {"--tcp=-1"}},          {"udp port too large", {"--udp", "70000"}},
        {"udp port in use", {"--udp", takenUdpPort}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flags = c.flags;
        // The flag under test comes with the case and the other transport gets port 0, so it
        // cannot be the cause of the failure. `{"--udp", "70000"}` gains `--tcp=0` and a free HTTP
        // port.
        if (c.flags[0].find("tcp") == std::string::npos) flags.push_back("--tcp=0");
        if (c.flags[0].find("udp") == std::string::npos) flags.push_back("--udp=0");
        flags.push_back("--http=127.0.0.1:" + std::to_string(freeTcpPort()));
        auto run = runProcess(relayCommand(flags), std::chrono::seconds(60), dir.path());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        // One newline means one log line: the error without usage text or follow-up messages.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// The TCP listener shares its port with our own dials (SO_REUSEPORT, for hole punching); a
// second relay on the same port must still be refused, not silently share the first's port.
TEST(RelayMode, ASecondRelayOnATakenTcpPortFailsAndTheFirstKeepsServing) {
    tempFolder dir;
    childProcess first(
        relayCommand({"--tcp=0", "--udp=0", "--http=127.0.0.1:" + std::to_string(freeTcpPort())}),
        dir.path());
    auto lines = readRelayLines(first);
    ASSERT_TRUE(lines);
    std::optional<addrInfo> tcpAddress;
    for (const auto& text : lines->addresses) {
        auto info = parsePeerAddress(text);
        ASSERT_TRUE(info) << text;
        const auto& a = info->addresses[0];
        // Picks the loopback TCP address by excluding QUIC. Loopback works without an outside
        // network, and the TCP port is the one the second relay will try to take.
        if (a.isLoopback() && !a.hasProtocol(p2p::multiaddrProtocol::quicV1)) tcpAddress = *info;
    }
    ASSERT_TRUE(tcpAddress);
    auto port = tcpAddress->addresses[0].port(p2p::multiaddrProtocol::tcp);
    ASSERT_TRUE(port);

    // UDP and HTTP get ports of their own, so the TCP port is the one clash between the two
    // relays.
    auto second = runProcess(relayCommand({"--tcp", std::to_string(*port), "--udp=0",
                                           "--http=127.0.0.1:" + std::to_string(freeTcpPort())}),
                             std::chrono::seconds(60), dir.path());
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;

    // The first relay still accepts new libp2p connections on that port, under its own
    // identity, and answers on them.
    tempFolder peerDir;
    auto peer = makePeerHost(peerDir.path() / "peer.key");
    ASSERT_TRUE(peer);
    // Each round closes its connections at the end, so the next one has to dial the port again. A
    // listener sharing the port could have let a single attempt succeed by luck.
    for (int i = 0; i < 3; ++i) {
        auto ec = peer->connect(tcpAddress->id, tcpAddress->addresses, safetyTimeout);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_TRUE(peer->ping(tcpAddress->id));
        for (const auto& c : peer->connectionsToPeer(tcpAddress->id)) peer->closeConnection(c.id);
    }
    peer->close();
    EXPECT_EQ(first.errText(), "");
}

// Wrong flags must print the usage text with the defaults, log the parser's error and exit with 1.
// Errors name a flag with one dash even when it was given with two: `--bogus` is reported as
// `-bogus`.
TEST(RelayMode, BadFlagsExitWithTheParsersError) {
    tempFolder dir;
    struct case_t {
        std::string name;
        std::vector<std::string> flags;
        std::string error;
    };
    const case_t cases[] = {
        {"undefined flag", {"--bogus"}, "flag provided but not defined: -bogus"},
        {"malformed port", {"--tcp", "many"}, "invalid value \"many\" for flag -tcp: parse error"},
        {"missing value", {"--http"}, "flag needs an argument: -http"},
        {"help", {"-h"}, "flag: help requested"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = runProcess(relayCommand(c.flags), std::chrono::seconds(60), dir.path());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        // The usage text goes to the error stream, and standard output stays empty for programs
        // that read the relay's lines.
        EXPECT_NE(run.err.find("Usage of relay:"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("coordinator HTTP address (default \"127.0.0.1:8088\")"), std::string::npos);
        EXPECT_NE(run.err.find("public relay TCP port (default 4001)"), std::string::npos);
        EXPECT_NE(run.err.find("public relay QUIC UDP port (default 4001)"), std::string::npos);
        EXPECT_NE(run.err.find("identity key path (default \".moravine/relay.key\")"), std::string::npos);
        expectLogLine(run.err, c.error);
    }
    // Nothing was started: no key file was made.
    EXPECT_FALSE(fs::exists(dir.path() / ".moravine"));
}

// Sets one limit at a time to 0 or -1 and leaves the others at their defaults, so each flag is
// shown to be checked. They share one error message.
TEST(RelayMode, RelayLimitsMustBePositive) {
    tempFolder dir;
    const std::vector<std::string> flags[] = {{"--max-reservations", "0"},
                                              {"--max-reservations-per-ip", "-1"},
                                              {"--max-reservations-per-subnet", "0"},
                                              {"--max-circuits-per-peer", "0"},
                                              {"--reservation-ttl", "0"}};
    for (const auto& f : flags) {
        SCOPED_TRACE(f.front());
        auto run = runProcess(relayCommand(f), std::chrono::seconds(60), dir.path());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        expectLogLine(run.err, "relay limits must be positive");
    }
    // No key folder means that the limits are checked before the identity is loaded or created.
    EXPECT_FALSE(fs::exists(dir.path() / ".moravine"));
}

TEST(RelayMode, ACorruptKeyFileIsAnErrorBeforeAnyLine) {
    tempFolder dir;
    fs::create_directories(dir.path() / ".moravine");
    {
        // Written to the default key path, as the relay below gets no `--key`. The inner scope
        // closes the file, so its content is on disk before the relay reads it.
        std::ofstream out(dir.path() / ".moravine" / "relay.key", std::ios::binary);
        out << "not a key";
    }
    auto run = runProcess(relayCommand({"--tcp=0", "--udp=0"}), std::chrono::seconds(60), dir.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    // The relay must report the bad file instead of replacing it with a new key, which would
    // change its peer ID without notice.
    expectLogLine(run.err, "malformed key");
}

// Follows one code through its life: create, claim, and a second claim that is refused.
TEST(RelayMode, TheCoordinatorHandsOutAndClaimsCodes) {
    tempFolder dir;
    const std::string http = "127.0.0.1:" + std::to_string(freeTcpPort());
    childProcess relay(relayCommand({"--tcp=0", "--udp=0", "--http=" + http}), dir.path());
    auto lines = readRelayLines(relay);
    ASSERT_TRUE(lines);

    transferCreate create;
    create.PeerID = lines->peer;
    create.Addresses = {lines->addresses[0]};
    create.Name = "notes.txt";
    create.Size = 12;
    create.SHA256 = std::string(64, 'a');
    // One time limit covers all three requests, not each of them.
    auto ctx = context::withTimeout(context::background(), safetyTimeout);
    transfer created;
    // postJSON returns an error, so false means success.
    ASSERT_FALSE(postJSON(ctx, lines->coordinator + "/v1/transfers", create, created));
    EXPECT_EQ(created.Code.size(), 6u);
    EXPECT_EQ(created.Capability.size(), 64u);

    transfer claimed;
    // The claim needs no fields, so an empty map is sent, which becomes an empty JSON object.
    ASSERT_FALSE(postJSON(ctx, lines->coordinator + "/v1/transfers/" + created.Code + "/claim",
                          std::map<std::string, std::string>{}, claimed));
    EXPECT_EQ(claimed.Code, created.Code);
    EXPECT_EQ(claimed.PeerID, lines->peer);
    EXPECT_EQ(claimed.Addresses, create.Addresses);
    // The claimer receives the same capability that the creator got.
    EXPECT_EQ(claimed.Capability, created.Capability);
    EXPECT_TRUE(claimed.Claimed);

    transfer again;
    // A code can be claimed once. The error text comes from the coordinator's answer, so the
    // wording is checked as a client sees it.
    error err = postJSON(ctx, lines->coordinator + "/v1/transfers/" + created.Code + "/claim",
                         std::map<std::string, std::string>{}, again);
    EXPECT_EQ(err.text(), "code has already been claimed");
}

// Sends an unfinished request and then nothing more. The server must close the connection itself,
// no sooner than 9 seconds after the start.
TEST(RelayMode, AnIdleClientLosesItsConnectionAfterTheHeaderLimit) {
    tempFolder dir;
    const std::string http = "127.0.0.1:" + std::to_string(freeTcpPort());
    childProcess relay(relayCommand({"--tcp=0", "--udp=0", "--http=" + http}), dir.path());
    ASSERT_TRUE(readRelayLines(relay));
    // Taken before connecting: the server's clock starts at accept, so however long this
    // thread is held up, no close can come sooner than the limit after this.
    auto start = std::chrono::steady_clock::now();
    rawConnection idle(http);
    ASSERT_TRUE(idle.connected());
    // The empty line that ends the headers is missing, so the server goes on waiting for more of
    // them and does not answer.
    ASSERT_FALSE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n"));
    bool closed = false;
    // `closed` tells a close by the server from this call's own 30-second limit running out.
    idle.readUntilClose(closed, std::chrono::seconds(30));
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

}  // namespace
}  // namespace moravine
