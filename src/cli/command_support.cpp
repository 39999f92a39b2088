/*
 * Trims the coordinator URL, turns a byte count and a duration into a rate, and prints result
 * text.
 */
#include "src/cli/command_support.hpp"

#include <cstdio>

namespace moravine {

std::string coordinatorBase(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

double megabytesPerSecond(int64_t bytes, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds <= 0) return 0;
    // The factor is exactly 1/1,048,576: 2,097,152 bytes in 4 seconds give 0.5.
    return static_cast<double>(bytes) * 9.5367431640625e-7 / seconds;
}

void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace moravine
