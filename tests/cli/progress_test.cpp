// The progress line's text and its silence when standard error is not a terminal.

#include "src/cli/progress.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace moravine {
namespace {

using namespace std::chrono_literals;

constexpr int64_t MiB = 1048576;

TEST(ProgressText, BytesPercentRateAndTimeLeft) {
    struct testCase {
        const char* name;
        int64_t done;
        int64_t total;
        std::chrono::milliseconds elapsed;
        std::string_view want;
    } cases[] = {
        {"nothing yet", 0, 64 * MiB, 0ms, "0.0 MiB / 64.0 MiB  0%"},
        {"half in two seconds", 32 * MiB, 64 * MiB, 2000ms,
         "32.0 MiB / 64.0 MiB  50%  16.00 MB/s  0:02 left"},
        {"slow, over an hour left", 1 * MiB, 4096 * MiB, 1000ms,
         "1.0 MiB / 4096.0 MiB  0%  1.00 MB/s  1:08:15 left"},
        {"complete", 10 * MiB, 10 * MiB, 500ms, "10.0 MiB / 10.0 MiB  100%  20.00 MB/s"},
        {"empty total", 0, 0, 100ms, "0.0 MiB / 0.0 MiB  100%"},
        {"no time measured", 5 * MiB, 10 * MiB, 0ms, "5.0 MiB / 10.0 MiB  50%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(progressText(c.done, c.total, c.elapsed), c.want);
    }
}

// Captures what the process writes to standard error while the object lives.
class stderrCapture {
public:
    stderrCapture() {
        EXPECT_EQ(::pipe(fds_), 0);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds_[1], STDERR_FILENO);
        ::close(fds_[1]);
    }
    std::string finish() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::string out;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
        ::close(fds_[0]);
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST(ProgressDisplay, DisabledWritesNothing) {
    stderrCapture capture;
    {
        progressDisplay display(100, false);
        display.update(10);
        display.update(100);
        display.clear();
    }
    EXPECT_EQ(capture.finish(), "");
}

TEST(ProgressDisplay, DrawsInPlaceAndClearsBeforeLogLines) {
    stderrCapture capture;
    {
        progressDisplay display(4 * MiB, true);
        display.update(MiB);      // the first update draws at once
        display.update(2 * MiB);  // too soon after it: not drawn
        logAboveProgress("between");
        display.update(3 * MiB);  // the line was taken by the log: drawn again only when due
    }
    const std::string out = capture.finish();
    EXPECT_EQ(out.rfind("\r\x1b[K1.0 MiB / 4.0 MiB  25%", 0), 0u) << out;
    EXPECT_EQ(out.find("2.0 MiB"), std::string::npos) << out;
    // The log line starts on a cleared line.
    const size_t log = out.find(" between\n");
    ASSERT_NE(log, std::string::npos) << out;
    EXPECT_NE(out.rfind("\r\x1b[K", log), std::string::npos);
}

}  // namespace
}  // namespace moravine
