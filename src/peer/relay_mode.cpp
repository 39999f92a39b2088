/*
 * Runs the relay command: it turns the flags into settings, starts a peer host that relays for
 * others, prints its ID and addresses, and serves the coordinator over HTTP until that server
 * ends. The flag values are checked and the static site loaded before the key file is touched or
 * the host is built, so a mistake there leaves nothing to undo. Once the host runs, failures have
 * to close it. The relay statistics, connection tally and coordinator counters are created along
 * the way and shared with the optional metrics server, which reads what the others count.
 */
#include "src/peer/relay_mode.hpp"

#include "p2p/blocking/host_builder.hpp"
#include "src/coordinator/memory_registry.hpp"
#include "src/coordinator/redis_attempt_limiter.hpp"
#include "src/coordinator/redis_registry.hpp"
#include "src/coordinator/service.hpp"
#include "src/http/server.hpp"
#include "src/http/static_site.hpp"
#include "src/peer/connection_tally.hpp"
#include "src/peer/identity.hpp"
#include "src/peer/peer_host.hpp"
#include "src/peer/relay_metrics.hpp"
#include "src/util/console.hpp"
#include "src/util/debug_flag.hpp"
#include "src/util/flags.hpp"
#include "src/util/open_file_limit.hpp"
#include "src/util/version.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

namespace moravine {

namespace {

// Text that does not parse comes back as the stack's own error in the application's type, so
// newRelayHost can return before it has built anything.
result<p2p::multiaddr> listenAddress(const std::string& text) {
    auto address = p2p::multiaddr::fromString(text);
    if (!address) return error::fromCode(address.error());
    return *address;
}

}  // namespace

// These are also the defaults of the limit flags in runRelay. Fields not set here keep the relay
// library's values.
p2p::relay::resourceLimits publicRelayLimits() {
    p2p::relay::resourceLimits limits;
    // The three caps nest: 8 addresses holding 32 each fill a subnet's 256, and 128 such subnets
    // fill the total of 32,768.
    limits.maxReservations = 32768;
    limits.maxReservationsPerIp = 32;
    limits.maxReservationsPerSubnet = 256;
    return limits;
}

// Uses up the identity and returns a host the caller must close. The stats object stays shared
// with the caller, who can read it while the relay service counts into it.
result<std::shared_ptr<p2p::host>> newRelayHost(p2p::privateKey identity, int64_t tcpPort, int64_t udpPort,
                                                p2p::relay::resourceLimits limits,
                                                std::shared_ptr<p2p::relay::serviceStats> stats) {
    auto tcp = listenAddress(fmt::format("/ip4/0.0.0.0/tcp/{}", tcpPort));
    if (!tcp) return tcp.err();
    auto quic = listenAddress(fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", udpPort));
    if (!quic) return quic.err();

    p2p::hostOptions options(std::move(identity));
    options.listenAddresses = {*tcp, *quic};
    options.config.agentVersion = agentVersion();
    options.enableQuic = true;
    // Trimming counts every connection but spares reserved peers: with marks below the
    // reservations held it would close every other connection once its grace period is over,
    // receivers in the middle of a relayed transfer among them. Room for the reservations
    // and, above them, for peers that only dial through us.
    options.config.swarm.trim.lowWater = limits.maxReservations + relayUnreservedConnections;
    // The high mark lies 192 above the low one, so trimming works in batches instead of at each
    // new connection. Both marks follow limits.maxReservations, so raising that limit raises them
    // too.
    options.config.swarm.trim.highWater = options.config.swarm.trim.lowWater + peerConnectionsHighWater;
    options.enableRelayClient = true;
    // The hop service serves from the start, as a host that knows it is publicly reachable;
    // relayed connections have no time or data limit, so whole files can cross the relay.
    p2p::relay::serviceOptions relay;
    // The same limits that set the trim marks above; a different value here could allow more
    // reservations than the marks leave room for.
    relay.limits = limits;
    relay.bufferSize = relayBufferSize;
    relay.stats = std::move(stats);
    options.relayService = relay;

    auto built = p2p::newHost(std::move(options));
    if (!built) return error::fromCode(built.error());
    return std::move(*built);
}

// Blocks the calling thread while the coordinator serves. Returns the first error of parsing,
// setup, binding or serving, or an empty one.
error runRelay(const std::vector<std::string>& args) {
    flagSet flags("relay");
    debugFlag debug(flags);
    std::string httpAddress;
    int64_t tcpPort = 0;
    int64_t udpPort = 0;
    std::string keyPath;
    std::string trustedProxy;
    std::string siteRoot;
    std::string registryURL;
    std::string metricsAddress;
    // The default is a loopback address, so other machines reach the coordinator only through a
    // proxy on this one or when another address is given.
    flags.stringVar(&httpAddress, "http", "127.0.0.1:8088", "coordinator HTTP address");
    flags.int64Var(&tcpPort, "tcp", 4001, "public relay TCP port");
    // The same number as the TCP port does not clash, because TCP and UDP ports are separate.
    flags.int64Var(&udpPort, "udp", 4001, "public relay QUIC UDP port");
    flags.stringVar(&keyPath, "key", (std::filesystem::path(".moravine") / "relay.key").string(),
                    "identity key path");
    flags.stringVar(&trustedProxy, "trusted-proxy", "",
                    "IP address of a reverse proxy whose X-Forwarded-For names the client");
    flags.stringVar(&siteRoot, "site-root", "",
                    "folder of static website files served on the coordinator's HTTP address");
    flags.stringVar(
        &registryURL, "registry", "",
        "redis://HOST:PORT/DB: keep transfers in Redis, shared with other relays (default: in memory)");
    flags.stringVar(&metricsAddress, "metrics", "",
                    "HOST:PORT to serve Prometheus metrics on, GET /metrics (for example 127.0.0.1:9464; "
                    "default: off)");
    int64_t claimFailures = 0;
    int64_t allClaimFailures = 0;
    int64_t creates = 0;
    int64_t clientShareKiB = 0;
    int64_t headerLimitKiB = 0;
    int64_t bodyBudgetMiB = 0;
    flags.int64Var(&claimFailures, "claim-failures", 10,
                   "failed claims and finalizes a minute per client (IPv4 address or IPv6 /64; a /56 "
                   "gets 4 times as many, a /48 16 times)");
    flags.int64Var(&allClaimFailures, "all-claim-failures", 600,
                   "failed claims and finalizes a minute of all clients together; past them a client's "
                   "failure uses up its budget");
    flags.int64Var(&creates, "creates", 60, "creates a minute per client (a /56 4 times, a /48 16 times)");
    flags.int64Var(&clientShareKiB, "client-share", 1024,
                   "KiB of live transfer records one client may hold (a /56 4 times, a /48 16 times)");
    flags.int64Var(&headerLimitKiB, "header-limit", 32, "KiB of one coordinator request's header");
    flags.int64Var(&bodyBudgetMiB, "body-budget", 64,
                   "MiB of coordinator request bodies in flight, beyond the first 16 KiB of each");
    // Used twice: as the defaults the flags show, and as the base of the limits built after
    // parsing, so both start from the same values.
    const p2p::relay::resourceLimits defaults = publicRelayLimits();
    int64_t reservations = 0, perIp = 0, perSubnet = 0, circuitsPerPeer = 0, ttlSeconds = 0;
    flags.int64Var(&reservations, "max-reservations", static_cast<int64_t>(defaults.maxReservations),
                   "relay reservations held at once in all");
    flags.int64Var(&perIp, "max-reservations-per-ip", static_cast<int64_t>(defaults.maxReservationsPerIp),
                   "relay reservations one IPv4 address or IPv6 /64 may hold");
    flags.int64Var(&perSubnet, "max-reservations-per-subnet",
                   static_cast<int64_t>(defaults.maxReservationsPerSubnet),
                   "relay reservations one IPv4 /24 or IPv6 /56 may hold");
    flags.int64Var(&circuitsPerPeer, "max-circuits-per-peer",
                   static_cast<int64_t>(defaults.maxCircuitsPerPeer),
                   "relayed connections one peer may take part in at once");
    flags.int64Var(&ttlSeconds, "reservation-ttl", defaults.reservationTtl.count(),
                   "seconds a relay reservation lasts");
    if (auto err = flags.parse(args)) return err;
    // Checked before the casts to size_t below, where -1 would turn into the largest possible
    // number and in effect lift the limit.
    for (int64_t value : {reservations, perIp, perSubnet, circuitsPerPeer, ttlSeconds})
        if (value <= 0) return error("relay limits must be positive");
    // Starts from the defaults so that limits without a flag of their own keep their values.
    p2p::relay::resourceLimits limits = defaults;
    limits.maxReservations = static_cast<size_t>(reservations);
    limits.maxReservationsPerIp = static_cast<size_t>(perIp);
    limits.maxReservationsPerSubnet = static_cast<size_t>(perSubnet);
    limits.maxCircuitsPerPeer = static_cast<size_t>(circuitsPerPeer);
    limits.reservationTtl = std::chrono::seconds(ttlSeconds);
    debug.apply();
    // The upper bound also keeps the later conversions to bytes in range: a billion MiB is about
    // 10^15 bytes, which fits a 64-bit size_t.
    for (int64_t value :
         {claimFailures, allClaimFailures, creates, clientShareKiB, headerLimitKiB, bodyBudgetMiB})
        if (value < 1 || value > 1'000'000'000)
            return error(
                "--claim-failures, --all-claim-failures, --creates, --client-share, --header-limit "
                "and --body-budget must be between 1 and 1000000000");
    // Left empty, it means transfers are kept in memory; the choice of registry further down asks
    // this, not the URL.
    std::optional<redisAddress> store;
    if (!registryURL.empty()) {
        auto parsed = redisAddress::parse(registryURL);
        if (!parsed) return error("--registry must be redis://HOST:PORT/DB");
        // A password on the command line is readable by every local user through the process
        // list, so it may come from the environment instead.
        if (const char* password = std::getenv("MORAVINE_REGISTRY_PASSWORD");
            password && parsed->password.empty())
            parsed->password = password;
        // The password is now the URL's if it had one, otherwise the environment's if that is set,
        // otherwise empty.
        store = std::move(*parsed);
    }
    // Filled in piece by piece from here on, and complete only once the budgets and counters are
    // set. The coordinator's handler is built from it after that.
    coordinatorOptions guards;
    guards.limits.claimFailures = perMinute(claimFailures);
    guards.limits.allClaimFailures = perMinute(allClaimFailures);
    guards.limits.creates = perMinute(creates);
    guards.limits.createKiB = recordShare(clientShareKiB);
    // Loaded before the host starts, so an unusable folder ends the command while no port is
    // bound.
    if (!siteRoot.empty()) {
        auto site = http::staticSite::load(siteRoot);
        if (!site) return site.err();
        guards.site = http::staticSite::toHandler(std::move(*site));
    }
    if (!trustedProxy.empty()) {
        boost::system::error_code ec;
        // Accepts only a literal address and looks up no host name. With the error code argument,
        // bad text is reported as an error instead of thrown.
        auto proxy = boost::asio::ip::make_address(trustedProxy, ec);
        if (ec) return error("--trusted-proxy must be an IP address");
        guards.trustedProxy = proxy;
    }
    // Every coordinator connection and relayed peer takes a descriptor, and the soft default
    // (often 1,024) would cap them far below what memory allows.
    const auto openFiles = static_cast<size_t>(raiseOpenFileLimit());

    // The first step that may write to disk, as a missing key file is created. The relay's peer ID
    // comes from this key, so another key path gives it another ID.
    auto identity = loadIdentity(keyPath);
    if (!identity) return identity.err();
    auto relayStats = std::make_shared<p2p::relay::serviceStats>();
    auto built = newRelayHost(std::move(*identity), tcpPort, udpPort, limits, relayStats);
    if (!built) return built.err();
    std::shared_ptr<p2p::host> relay = std::move(*built);
    std::shared_ptr<connectionTally> connections;
    // Stays null without --metrics, as nobody would read the tally. It needs the running host to
    // attach to.
    if (!metricsAddress.empty()) connections = tallyConnections(*relay);

    const std::string id = relay->id().toString();
    std::string lines = "MORAVINE_RELAY_PEER=" + id + "\n";
    // Adding /p2p/ and the ID makes each line a full address: a peer dialing it knows both where
    // to connect and which identity to expect.
    for (const p2p::multiaddr& address : relay->listenAddresses())
        lines += "RELAY_ADDR=" + address.toString() + "/p2p/" + id + "\n";
    writeOut(lines);

    // Declared before both HTTP servers and so destroyed after them. The coordinator's handler is
    // built on a reference to this registry, and liveTransfers holds a plain pointer to it.
    std::unique_ptr<registry> transfers;
    std::function<std::optional<uint64_t>()> liveTransfers;
    // Stays 0 for the memory registry. The Redis branch asks for threads because its commands wait
    // for a reply over the network.
    size_t handlerThreads = 0;
    if (store) {
        // One client serves both the registry and the attempt limiters, so the budgets are kept in
        // the same store as the transfers.
        auto client = std::make_shared<redisClient>(*store);
        // Only to log an unreachable store now rather than at the first request: the relay
        // serves either way, and its coordinator answers 503 until the store answers.
        (void)client->command({"PING"});
        transfers = std::make_unique<redisRegistry>(client);
        guards.budgets = redisLimiters(client);
        handlerThreads = coordinatorStoreHandlerThreads;
    } else {
        auto memory = std::make_unique<memoryRegistry>();
        // The pointer is taken before ownership moves to transfers, and the move leaves the object
        // where it is. In the Redis branch the callback stays empty, which drops the gauge from
        // the metrics.
        liveTransfers = [table = memory.get()]() -> std::optional<uint64_t> { return table->size(); };
        transfers = std::move(memory);
    }
    guards.counters = std::make_shared<coordinatorCounters>();
    // A quarter of the descriptors stays for the relay's own connections.
    http::serverOptions options = coordinatorServerOptions(
        std::max<size_t>(64, std::min(relayMaxConnections, openFiles - openFiles / 4)), handlerThreads);
    // The flags count in KiB and MiB, the server in bytes: 32 becomes 32,768 here, and 64 shifted
    // by 20 bits becomes 67,108,864 below.
    options.maxHeaderBytes = static_cast<size_t>(headerLimitKiB) * 1024;
    options.inlineBodyBudget = static_cast<size_t>(bodyBudgetMiB) << 20;
    // All clients behind the proxy arrive from its one address, so a cap on connections per client
    // would hit them as if they were one.
    if (guards.trustedProxy) options.uncappedClients.push_back(*guards.trustedProxy);
    std::unique_ptr<http::server> metrics;
    if (!metricsAddress.empty()) {
        metrics = std::make_unique<http::server>(
            relayMetricsHandler({guards.counters, std::move(liveTransfers), relayStats, connections}),
            relayMetricsServerOptions());
        // The host is already running by now, so it is closed before returning. The prefix tells
        // this address apart from the coordinator's.
        if (auto err = metrics->listen(metricsAddress)) {
            relay->close();
            return error("--metrics: " + err.text());
        }
        // Returns at once and serves in the background, unlike coordinator.serve(), which holds
        // this thread.
        metrics->start();
    }
    http::server coordinator(coordinatorHandler(*transfers, guards), options);
    // Bind before printing, so whoever reads the line can connect at once; the line is
    // written whether or not binding worked, and a failure is returned right after it.
    error err = coordinator.listen(httpAddress);
    writeOut("COORDINATOR=http://" + httpAddress + "\n");
    // Skipped when binding failed, but both outcomes pass through the same shutdown steps below.
    if (!err) err = coordinator.serve();
    // Both HTTP servers stop before the host closes, so no request or scrape is being answered
    // while the relay goes down.
    coordinator.shutdown();
    if (metrics) metrics->shutdown();
    relay->close();
    return err;
}

}  // namespace moravine
