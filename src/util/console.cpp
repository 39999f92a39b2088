#include "src/util/console.hpp"

#include <cstdio>

namespace moravine {

double megabytesPerSecond(int64_t bytes, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds <= 0) return 0;
    return static_cast<double>(bytes) * 9.5367431640625e-7 / seconds;
}

void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace moravine
