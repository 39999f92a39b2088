#pragma once
// Standard output and the speed figure of the result lines that the modes print.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace moravine {

// Megabytes (1,048,576 bytes) per second; 0 when no time has passed.
double megabytesPerSecond(int64_t bytes, std::chrono::steady_clock::duration elapsed);

// Writes `text` to standard output at once: scripts read the lines while the process runs.
void writeOut(std::string_view text);

}  // namespace moravine
