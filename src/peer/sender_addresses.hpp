#pragma once
// The addresses a receiver dials a sender at, from the texts the coordinator handed out:
// every usable one, and the direct ones among them (no /p2p-circuit). Both receivers, the
// terminal command and the agent, try the direct list first and fall back to all.

#include "p2p/multiaddr/multiaddr.hpp"

#include <string>
#include <vector>

namespace moravine {

struct senderAddresses {
    std::vector<p2p::multiaddr> all;
    std::vector<p2p::multiaddr> direct;
};

// Each text split off its final /p2p/ part, in order; texts that do not parse as a peer
// address are skipped. The peer ID inside a text is not compared with anything: receivers
// dial the record's peer ID.
senderAddresses splitSenderAddresses(const std::vector<std::string>& texts);

}  // namespace moravine
