#pragma once
// Network namespaces for tests: a bare namespace of one's own, the NAT topology of
// topology.sh, and running code inside a namespace.
//
// runIn() runs a function on a thread that has entered the namespace. Threads started from
// there (a host's network thread, a port mapper's thread) are born in the same namespace, so
// an in-process host built inside runIn() opens every socket there.
//
// Creating namespaces needs root. Tests ask available() first and skip, saying why, when it
// fails.

#include "tests/support/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace p2p::testing::netns {

inline std::string scriptPath() {
    return std::string(MORAVINE_SOURCE_DIR) + "/tests/netns/topology.sh";
}

// A name no other test run on this machine uses at the same time.
inline std::string uniqueName(std::string_view tag) {
    static std::atomic<unsigned> counter{0};
    return "mv" + std::to_string(::getpid()) + "x" + std::to_string(counter++) + std::string(tag);
}

inline moravine::testing::processResult run(const std::vector<std::string>& argv) {
    return moravine::testing::runProcess(argv, std::chrono::seconds(30));
}

// Whether namespaces can be made here; `why` says what failed when they cannot.
inline bool available(std::string& why) {
    auto name = uniqueName("probe");
    auto added = run({"ip", "netns", "add", name});
    if (added.exitCode != 0) {
        why = "cannot create network namespaces (needs root and iproute2): " + added.err;
        return false;
    }
    run({"ip", "netns", "del", name});
    return true;
}

// Runs `fn` on a thread inside namespace `name` and returns its result.
template <class F>
auto runIn(const std::string& name, F fn) -> decltype(fn()) {
    std::optional<decltype(fn())> out;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open namespace " + name);
            int entered = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            if (entered != 0) throw std::runtime_error("cannot enter namespace " + name);
            out.emplace(fn());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// A namespace with only its loopback interface, up; removed with the object.
class bareNamespace {
public:
    bareNamespace() : name_(uniqueName("bare")) {
        ok_ = run({"ip", "netns", "add", name_}).exitCode == 0 &&
              run({"ip", "-n", name_, "link", "set", "lo", "up"}).exitCode == 0;
    }
    ~bareNamespace() { run({"ip", "netns", "del", name_}); }
    bareNamespace(const bareNamespace&) = delete;
    bareNamespace& operator=(const bareNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool ok_ = false;
};

// coneAnswering: a cone NAT that answers unsolicited inbound packets (TCP reset, ICMP
// port unreachable) instead of dropping them. coneRefusingSyns: a cone NAT that refuses
// every inbound TCP SYN, so that TCP cannot punch through it at all (topology.sh).
enum class natKind { cone, symmetric, coneAnswering, coneRefusingSyns };

// The topology of topology.sh: a relay on a public segment and hosts a and b, each behind
// a NAT router of the given kind. Removed with the object.
class topology {
public:
    static constexpr const char* relayAddress = "198.51.100.10";
    static constexpr const char* routerAAddress = "198.51.100.1";
    static constexpr const char* routerBAddress = "198.51.100.2";
    static constexpr const char* hostAAddress = "10.10.1.2";
    static constexpr const char* hostBAddress = "10.10.2.2";

    topology(natKind a, natKind b) : prefix_(uniqueName("")) {
        auto kind = [](natKind k) {
            switch (k) {
                case natKind::cone:
                    return std::string("cone");
                case natKind::symmetric:
                    return std::string("symmetric");
                case natKind::coneAnswering:
                    return std::string("cone-answering");
                case natKind::coneRefusingSyns:
                    return std::string("cone-refusing-syns");
            }
            return std::string();
        };
        auto up = run({"bash", scriptPath(), "up", prefix_, kind(a), kind(b)});
        ok_ = up.exitCode == 0;
        error_ = up.err;
    }
    ~topology() { run({"bash", scriptPath(), "down", prefix_}); }
    topology(const topology&) = delete;
    topology& operator=(const topology&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // "relay", "a", "b", "ra", "rb", "pub".
    std::string ns(std::string_view role) const { return prefix_ + "-" + std::string(role); }
    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace p2p::testing::netns
