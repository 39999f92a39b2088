#include "src/util/log.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace moravine {

std::string timeOfDayPrefix() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:06}", local.tm_hour, local.tm_min, local.tm_sec,
                       static_cast<long>(now.tv_usec));
}

void logLine(std::string_view message) {
    std::string line = timeOfDayPrefix();
    line += ' ';
    line += message;
    if (line.back() != '\n') line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace moravine
