#pragma once
// Small pieces the send and receive commands share: the coordinator's base URL, the speed
// figure of their result lines, and writing result lines to standard output.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace moravine {

// The coordinator URL with every trailing "/" removed, so "http://host/" and "http://host"
// build the same request URLs.
std::string coordinatorBase(std::string_view url);

// Megabytes (1,048,576 bytes) per second; 0 when no time has passed.
double megabytesPerSecond(int64_t bytes, std::chrono::steady_clock::duration elapsed);

// Writes `text` to standard output at once: scripts read the lines while the process runs.
void writeOut(std::string_view text);

}  // namespace moravine
