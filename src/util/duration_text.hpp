#pragma once
// Elapsed times in log lines, written the way Go prints a time.Duration: the largest units
// first, a fraction only where it is not zero ("850ms", "2.345s", "1m5.01s", "0s"), so the
// agent's lines read the same as those of every other tool that reads them.

#include <chrono>
#include <string>

namespace moravine {

std::string durationText(std::chrono::nanoseconds d);

// The duration rounded to the millisecond (halves away from zero), then as durationText.
std::string millisecondText(std::chrono::nanoseconds d);

}  // namespace moravine
