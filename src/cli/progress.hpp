#pragma once
// A one-line progress display for a running transfer on standard error: bytes so far, percent,
// rate and time left, redrawn in place ("\r" and erase-to-end-of-line) at most every
// progressRedrawInterval. It is shown only when standard error is a terminal, so standard
// output and logs written to files or pipes never carry it.
//
// Thread-safety: displays of concurrent transfers (the send command serves several receivers
// at once) share the one terminal line; every draw, clear and logAboveProgress() takes one
// process-wide lock, so a log line never lands in the middle of a drawn progress line.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace moravine {

inline constexpr std::chrono::milliseconds progressRedrawInterval{100};

// "12.0 MiB / 64.0 MiB  18%  85.20 MB/s  0:03 left" for `done` of `total` bytes after
// `elapsed` (MB of 1,048,576 bytes, as the result lines count them). Time left appears once a
// rate is known; an empty total reads as 100%.
std::string progressText(int64_t done, int64_t total, std::chrono::steady_clock::duration elapsed);

// True when standard error is a terminal.
bool stderrIsTerminal();

class progressDisplay {
public:
    // Shows nothing at all unless `enabled`; the commands pass stderrIsTerminal().
    progressDisplay(int64_t total, bool enabled);
    // Clears the line if this display drew it last.
    ~progressDisplay();
    progressDisplay(const progressDisplay&) = delete;
    progressDisplay& operator=(const progressDisplay&) = delete;

    // Records progress; redraws the line when the last redraw is old enough (the first update
    // draws at once).
    void update(int64_t done);
    // Removes the line, so that result lines start on a clean line.
    void clear();

private:
    const int64_t total_;
    const bool enabled_;
    const std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_{};
    bool drawn_ = false;
};

// Writes a log line (logLine) after clearing any progress line on the terminal.
void logAboveProgress(std::string_view message);

}  // namespace moravine
