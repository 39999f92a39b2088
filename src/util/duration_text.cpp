#include "src/util/duration_text.hpp"

#include <algorithm>
#include <cstdint>

namespace moravine {

namespace {

// Splits the `precision` lowest decimal digits of `v` off as a fraction: returns the rest and
// puts ".ddd" (trailing zeros dropped, nothing when all are zero) into `fraction`.
uint64_t splitFraction(uint64_t v, int precision, std::string& fraction) {
    std::string digits;  // least significant first
    bool significant = false;
    for (int i = 0; i < precision; ++i) {
        const auto digit = static_cast<char>('0' + v % 10);
        significant = significant || digit != '0';
        if (significant) digits.push_back(digit);
        v /= 10;
    }
    fraction.clear();
    if (!digits.empty()) {
        std::reverse(digits.begin(), digits.end());
        fraction = "." + digits;
    }
    return v;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
    const int64_t n = d.count();
    if (n == 0) return "0s";
    const bool negative = n < 0;
    // Through unsigned arithmetic, so the most negative value has a magnitude too.
    const uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string out;
    std::string fraction;
    if (u < 1000000000) {
        if (u < 1000) {
            out = std::to_string(u) + "ns";
        } else if (u < 1000000) {
            const uint64_t whole = splitFraction(u, 3, fraction);
            out = std::to_string(whole) + fraction + "\u00b5s";
        } else {
            const uint64_t whole = splitFraction(u, 6, fraction);
            out = std::to_string(whole) + fraction + "ms";
        }
    } else {
        const uint64_t seconds = splitFraction(u, 9, fraction);
        out = std::to_string(seconds % 60) + fraction + "s";
        const uint64_t minutes = seconds / 60;
        if (minutes > 0) {
            out = std::to_string(minutes % 60) + "m" + out;
            const uint64_t hours = minutes / 60;
            if (hours > 0) out = std::to_string(hours) + "h" + out;
        }
    }
    return negative ? "-" + out : out;
}

std::string millisecondText(std::chrono::nanoseconds d) {
    constexpr int64_t ms = 1000000;
    const int64_t n = d.count();
    const int64_t half = n < 0 ? -ms / 2 : ms / 2;
    return durationText(std::chrono::nanoseconds((n + half) / ms * ms));
}

}  // namespace moravine
