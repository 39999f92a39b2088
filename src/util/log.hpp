#pragma once
// The process-wide log: one line per message on standard error, each beginning with the
// local time of day to the microsecond ("14:03:07.123456 message"). No date, no level,
// no source location: the lines are part of what users and scripts read.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace moravine {

// Writes one line; a line break is added unless the message ends with one. Thread-safe:
// each line goes out in a single write, so lines from concurrent tasks never interleave.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// "HH:MM:SS.uuuuuu" for the current local time.
std::string timeOfDayPrefix();

}  // namespace moravine
