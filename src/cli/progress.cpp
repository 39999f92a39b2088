/*
 * Formats transfer progress and draws it on one terminal line shared by concurrent displays. Each
 * draw takes lineMutex and records its display in lineOwner, so clear() erases only its own line
 * and logAboveProgress() knows whether one must go first.
 */
#include "src/cli/progress.hpp"

#include "src/util/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace moravine {

namespace {

constexpr double bytesPerMiB = 1048576.0;
// Return to the start of the line, then erase from the cursor to its end.
constexpr std::string_view eraseLine = "\r\x1b[K";

// The one terminal line all displays share, and which display drew on it last.
std::mutex lineMutex;
// Guarded by lineMutex; null while no progress line is showing. It is only compared, never
// dereferenced.
const progressDisplay* lineOwner = nullptr;

// Continues after short writes and EINTR; any other error drops the rest of the text.
void writeStderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

std::string clockText(int64_t seconds) {
    if (seconds >= 3600)
        return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

std::string progressText(int64_t done, int64_t total, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // The cast truncates, so 99.9% shows as 99 and 100 waits for the full size.
    const int percent =
        total > 0 ? static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total)) : 100;
    std::string text = fmt::format("{:.1f} MiB / {:.1f} MiB  {}%", static_cast<double>(done) / bytesPerMiB,
                                   static_cast<double>(total) / bytesPerMiB, percent);
    if (seconds <= 0 || done <= 0) return text;
    const double rate = static_cast<double>(done) / seconds;
    text += fmt::format("  {:.2f} MB/s", rate / bytesPerMiB);
    if (total > done) {
        // Adding 0.5 rounds to the nearest second: 30 MiB left at 4 MiB/s is 7.5, shown as 0:08.
        const auto left = static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5);
        text += "  " + clockText(left) + " left";
    }
    return text;
}

bool stderrIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

progressDisplay::progressDisplay(int64_t total, bool enabled)
    : total_(total), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

progressDisplay::~progressDisplay() {
    clear();
}

void progressDisplay::update(int64_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Read and set outside lineMutex, so one display must be updated by one thread at a time.
    if (drawn_ && now - lastDraw_ < progressRedrawInterval) return;
    drawn_ = true;
    lastDraw_ = now;
    std::string line(eraseLine);
    line += progressText(done, total_, now - start_);
    std::lock_guard lock(lineMutex);
    writeStderr(line);
    lineOwner = this;
}

void progressDisplay::clear() {
    if (!enabled_) return;
    std::lock_guard lock(lineMutex);
    // Another display has drawn since, or a log line already erased ours.
    if (lineOwner != this) return;
    writeStderr(eraseLine);
    lineOwner = nullptr;
}

void logAboveProgress(std::string_view message) {
    std::lock_guard lock(lineMutex);
    if (lineOwner != nullptr) {
        writeStderr(eraseLine);
        lineOwner = nullptr;
    }
    // Logged with the lock still held, so no display can redraw before the message is out.
    logLine(message);
}

}  // namespace moravine
