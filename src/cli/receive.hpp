#pragma once
// The receive command: fetches one file by its transfer code. It claims the code at the
// coordinator, connects to the sender (directly if it can, through the relay otherwise),
// gives hole punching a few seconds, asks for the file on one transfer stream, writes it
// under a temporary name while hashing it, checks size and SHA-256, and only then gives it
// its final name, one that no existing file had (received_name.hpp). It prints ROUTE, FILE,
// SHA256 and SPEED_MBPS lines and ends.

#include "src/cli/received_name.hpp"
#include "src/util/error.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace moravine {

// Claim, relay, connecting to the sender and opening the stream, together.
inline constexpr std::chrono::seconds receiveStartupLimit{120};
// The first attempt, over the sender's direct addresses only.
inline constexpr std::chrono::seconds receiveDirectAttempt{5};
// How long a connection may wait for hole punching to add a direct one, and how often it looks.
inline constexpr std::chrono::seconds receiveDirectWait{5};
inline constexpr std::chrono::milliseconds receiveDirectPoll{200};

// The suffix of the temporary name a file is written under until its digest matched.
inline constexpr std::string_view partFileSuffix = ".moravine-part";

// The mode's entry, given the arguments after "receive".
error runReceive(const std::vector<std::string>& args);

}  // namespace moravine
