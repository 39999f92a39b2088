/*
 * Checks two ways of writing a duration as text: durationText keeps every nanosecond,
 * millisecondText rounds first and then uses the same notation.
 */
#include "src/util/duration_text.hpp"

#include <gtest/gtest.h>

namespace moravine {
namespace {

using std::chrono::nanoseconds;

// Lower units stay once a higher one appears, hence 1m0s. INT64_MIN has a row because its
// magnitude does not fit in int64_t, so simply negating it would overflow.
TEST(DurationText, WritesTheLargestUnitsFirstWithoutTrailingZeros) {
    struct {
        int64_t ns;
        const char* text;
    } cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1000, "1\u00b5s"},
        {1500, "1.5\u00b5s"},
        {850000000, "850ms"},
        {1000000, "1ms"},
        {1234567, "1.234567ms"},
        {1000000000, "1s"},
        {2345000000, "2.345s"},
        {60000000000, "1m0s"},
        {65010000000, "1m5.01s"},
        {3600000000000, "1h0m0s"},
        {3723400000000, "1h2m3.4s"},
        {-2345000000, "-2.345s"},
        {INT64_MIN, "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(durationText(nanoseconds(c.ns)), c.text);
    }
}

// 499999 ns falls to 0s, while 500000 ns is exactly half and becomes 1ms, or -1ms when negative.
TEST(DurationText, RoundsToTheMillisecondHalvesAwayFromZero) {
    struct {
        int64_t ns;
        const char* text;
    } cases[] = {
        {849600000, "850ms"}, {850499999, "850ms"}, {2344500000, "2.345s"}, {65009999999, "1m5.01s"},
        {499999, "0s"},       {500000, "1ms"},      {-500000, "-1ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(millisecondText(nanoseconds(c.ns)), c.text);
    }
}

}  // namespace
}  // namespace moravine
