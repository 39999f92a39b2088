#pragma once
// A real internet gateway device on router a of the topology: Debian's miniupnpd (nftables
// build) on the router's LAN side, forwarding from its WAN side, speaking UPnP IGD or NAT-PMP
// (one of them, so that a test knows which way its client went).
//
// What the router needs besides the daemon:
// - A public WAN address. miniupnpd refuses to forward for a reserved one (private and
//   documentation ranges alike), and the topology's public segment 198.51.100.0/24 is a
//   documentation range. So the router's WAN also gets 198.51.101.1/24, which the daemon
//   announces (ext_ip), and the relay namespace gets 198.51.101.10 on the same bridge to stand
//   for a peer on the internet. The namespaces have no way out: nothing real is reached.
// - The nftables table and chains the daemon fills (it creates none itself): table inet
//   miniupnpd, with chain miniupnpd (forward) and prerouting_miniupnpd (DNAT).
// - A rule in the router's own forward chain letting through what the gateway forwards:
//   the topology's routers drop unsolicited inbound traffic, as home routers do, and a home
//   router with UPnP on passes what it forwards.
//
// The daemon runs in the foreground (-d) as a child of the test, with its configuration,
// lease file and pid file in a folder of its own; it is killed with the object.

#include "tests/netns/netns.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace p2p::testing::netns {

enum class gatewayProtocol { upnp, natpmp };

class miniupnpd {
public:
    // The router's public address, as the gateway reports it.
    static constexpr const char* externalAddress = "198.51.101.1";
    // The relay namespace's address beside it: a peer on the internet.
    static constexpr const char* outsideAddress = "198.51.101.10";

    miniupnpd(const topology& topo, gatewayProtocol proto)
        : router_(topo.ns("ra")), dir_(moravine::testing::makeTempDir()) {
        ok_ = prepare(topo) && start(proto);
    }
    ~miniupnpd() {
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    miniupnpd(const miniupnpd&) = delete;
    miniupnpd& operator=(const miniupnpd&) = delete;

    bool ok() const { return ok_; }
    // What went wrong, with the daemon's own log.
    std::string error() { return error_ + (process_ ? "\nminiupnpd: " + process_->errText() : ""); }

    // The ports the gateway forwards now, read from its nftables rules:
    // "tcp 4001 10.10.1.2:4001" (protocol, external port, internal address and port).
    std::set<std::string> forwardedPorts() const {
        auto listed = run({"ip", "netns", "exec", router_, "nft", "list", "chain", "inet", "miniupnpd",
                           "prerouting_miniupnpd"});
        std::set<std::string> out;
        std::istringstream lines(listed.out);
        static const std::regex proto(R"(@nh,72,8 0x([0-9a-f]+))");
        static const std::regex port(R"(dport (\d+))");
        static const std::regex target(R"(dnat ip to ([0-9.]+:\d+))");
        for (std::string line; std::getline(lines, line);) {
            std::smatch p, d, t;
            if (!std::regex_search(line, p, proto) || !std::regex_search(line, d, port) ||
                !std::regex_search(line, t, target))
                continue;
            const std::string name = p[1] == "6" ? "tcp" : p[1] == "11" ? "udp" : "proto " + p[1].str();
            out.insert(name + " " + d[1].str() + " " + t[1].str());
        }
        return out;
    }

private:
    bool step(const std::vector<std::string>& argv) {
        auto r = run(argv);
        if (r.exitCode != 0) {
            for (const auto& a : argv) error_ += a + " ";
            error_ += "failed: " + r.err;
        }
        return r.exitCode == 0;
    }

    bool prepare(const topology& topo) {
        const std::string rules = dir_ + "/router.nft";
        std::ofstream(rules) << R"(table inet miniupnpd {
    chain forward {
        type filter hook forward priority filter; policy accept;
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        jump postrouting_miniupnpd
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
insert rule inet filter forward iifname "wan" ct status dnat accept
)";
        return step({"ip", "-n", router_, "addr", "add", std::string(externalAddress) + "/24", "dev",
                     "wan"}) &&
               step({"ip", "-n", topo.ns("relay"), "addr", "add", std::string(outsideAddress) + "/24", "dev",
                     "eth0"}) &&
               step({"ip", "netns", "exec", router_, "nft", "-f", rules});
    }

    bool start(gatewayProtocol proto) {
        const bool upnp = proto == gatewayProtocol::upnp;
        std::mt19937_64 random(std::random_device{}());
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08x-%04x-4%03x-8%03x-%012llx", unsigned(random()),
                      unsigned(random() & 0xffff), unsigned(random() & 0xfff), unsigned(random() & 0xfff),
                      static_cast<unsigned long long>(random() & 0xffffffffffffULL));
        const std::string config = dir_ + "/miniupnpd.conf";
        std::ofstream(config) << "ext_ifname=wan\n"
                              << "ext_ip=" << externalAddress << "\n"
                              << "ext_perform_stun=no\n"
                              << "listening_ip=lan\n"
                              << "http_port=0\n"
                              << "enable_upnp=" << (upnp ? "yes" : "no") << "\n"
                              << "enable_natpmp=" << (upnp ? "no" : "yes") << "\n"
                              << "secure_mode=yes\n"
                              << "system_uptime=yes\n"
                              << "uuid=" << uuid << "\n"
                              << "lease_file=" << dir_ << "/leases\n"
                              << "upnp_table_name=miniupnpd\n"
                              << "upnp_nat_table_name=miniupnpd\n"
                              << "allow 1024-65535 10.10.1.0/24 1024-65535\n"
                              << "deny 0-65535 0.0.0.0/0 0-65535\n";
        process_ = std::make_unique<moravine::testing::childProcess>(std::vector<std::string>{
            "ip", "netns", "exec", router_, "miniupnpd", "-d", "-f", config, "-P", dir_ + "/miniupnpd.pid"});
        // Ready once the socket clients reach first is bound: SSDP (opened after the HTTP
        // socket) or NAT-PMP.
        const uint16_t port = upnp ? 1900 : 5351;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && !exited()) {
            if (boundUdp(port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error_ += "miniupnpd did not bind UDP port " + std::to_string(port);
        return false;
    }

    // Whether the daemon has ended (a zombie waiting for the test to reap it).
    bool exited() const {
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(process_->pid()) + "/stat"), stat);
        auto paren = stat.rfind(')');
        return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
    }

    // Whether the daemon (its pid in its namespace) has bound the UDP port.
    bool boundUdp(uint16_t port) {
        const std::string proc = "/proc/" + std::to_string(process_->pid());
        std::string comm;
        std::getline(std::ifstream(proc + "/comm"), comm);
        // Before `ip netns exec` has become the daemon, /proc shows the wrong namespace.
        if (comm != "miniupnpd") return false;
        std::ifstream table(proc + "/net/udp");
        char wanted[8];
        std::snprintf(wanted, sizeof wanted, ":%04X", port);
        std::string line;
        std::getline(table, line);  // header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if (local.ends_with(wanted)) return true;
        }
        return false;
    }

    std::string router_;
    std::string dir_;
    std::unique_ptr<moravine::testing::childProcess> process_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace p2p::testing::netns
