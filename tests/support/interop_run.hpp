#pragma once
// Starting the js-libp2p test peer, reading the NAME=value lines that the interoperability
// peers (tests/interop/peer.js and interop_peer) print, and the checks every run of their
// step list shares. For the interop tests only (INTEROP_JS_DIR).

#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace moravine::testing {

// The command line that runs tests/interop/peer.js with `args`.
inline std::vector<std::string> jsPeerCommand(std::vector<std::string> args) {
    std::vector<std::string> argv = {"node", std::string(INTEROP_JS_DIR) + "/peer.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// NAME=value lines of a peer's output; a later line of the same name wins.
inline std::map<std::string, std::string> interopResults(const std::string& out) {
    std::map<std::string, std::string> found;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (auto eq = line.find('='); eq != std::string::npos)
            found[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return found;
}

// The port of the first /tcp/ or /udp/ component of a multiaddr text; empty when there is none.
inline std::string interopPort(const std::string& addr) {
    for (const char* proto : {"/tcp/", "/udp/"}) {
        auto at = addr.find(proto);
        if (at == std::string::npos) continue;
        at += 5;
        return addr.substr(at, addr.find('/', at) - at);
    }
    return "";
}

// A finished run of the given steps: it exited 0 and each listed step reported "ok".
inline void expectStepsPassed(const processResult& r, std::initializer_list<const char*> okSteps) {
    auto found = interopResults(r.out);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(found["DONE"], "ok") << r.out << r.err;
    for (const char* step : okSteps) EXPECT_EQ(found[step], "ok") << step << "\n" << r.out;
}

}  // namespace moravine::testing
