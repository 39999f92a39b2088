#pragma once
// The agent mode: the background connection agent that a hosted website drives over a local
// HTTP API. It prints "MORAVINE_APP=http://<listen>" and "PEER=<peer ID>", then serves until
// its HTTP server fails or the process is killed.

#include "src/util/error.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace moravine {

// Slow clients get this long to send a request's header; bodies and replies stream for as
// long as they take.
inline constexpr std::chrono::seconds agentReadHeaderTimeout{15};

// The mode's entry, given the arguments after "agent". Returns an error when the agent
// cannot start or when its HTTP server stops.
error runAgent(const std::vector<std::string>& args);

}  // namespace moravine
