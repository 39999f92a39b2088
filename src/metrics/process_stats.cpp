/*
 * Takes a snapshot of the process's resource use and writes it as metrics. readProcessStats fills
 * the optional fields from /proc/self, sysconf and getrlimit, and a source that fails empties only
 * the fields that depend on it. writeProcessStats then emits a family for each filled field and
 * skips the rest. Nothing is kept between calls, so each snapshot is read afresh.
 */
#include "src/metrics/process_stats.hpp"

#include "src/metrics/exposition.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace moravine::metrics {

namespace {

// The fields of /proc/self/stat after the command name, which is in parentheses and may hold
// blanks and parentheses itself: fields[0] is the state (field 3 of proc(5)).
std::vector<std::string> statFields() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    // The last parenthesis ends the name even when the name holds some: "12 (a) b) S 1" leaves "S
    // 1", whereas the first one would leave "b) S 1" and shift every field.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// `procNumber` counts from 1 as proc(5) does and must be at least 3, or the subtraction wraps;
// field 14 is fields[11]. A missing field or a failed conversion gives an empty result.
std::optional<uint64_t> statField(const std::vector<std::string>& fields, size_t procNumber) {
    const size_t at = procNumber - 3;
    if (at >= fields.size()) return std::nullopt;
    try {
        return std::stoull(fields[at]);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<uint64_t> countOpenFiles() {
    // With an error_code the constructor reports an unreadable folder without throwing, so the
    // count is simply left empty.
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) return std::nullopt;
    uint64_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        ++n;
    }
    // The directory's own descriptor, open while it is listed, is not one of the process's.
    return n > 0 ? n - 1 : 0;
}

}  // namespace

processStats readProcessStats() {
    processStats stats;
    const auto fields = statFields();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    auto user = statField(fields, 14), system = statField(fields, 15);
    // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3.0
    // seconds. The cast comes before the division so that fractions of a second are kept.
    if (user && system && ticks > 0) stats.cpuSeconds = static_cast<double>(*user + *system) / ticks;
    stats.threads = statField(fields, 20);
    stats.virtualBytes = statField(fields, 23);
    // Field 24 counts pages, unlike field 23, which is already in bytes: 1000 pages of 4096 bytes
    // are 4096000 bytes.
    if (auto pages = statField(fields, 24); pages && page > 0) stats.residentBytes = *pages * page;
    stats.openFiles = countOpenFiles();
    rlimit limit{};
    // RLIM_INFINITY is a marker and not a count, so an unlimited process leaves the field empty
    // instead of reporting a huge number.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        stats.maxOpenFiles = limit.rlim_cur;
    return stats;
}

void writeProcessStats(exposition& out, const processStats& stats) {
    if (stats.cpuSeconds) {
        // Written in two steps because counter() takes a whole number and would drop the fraction
        // of a second, while gauge() would declare the wrong type.
        out.family("process_cpu_seconds_total", "counter",
                   "Total user and system CPU time spent in seconds.");
        out.sample("process_cpu_seconds_total", {}, *stats.cpuSeconds);
    }
    if (stats.residentBytes)
        out.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                  static_cast<double>(*stats.residentBytes));
    if (stats.virtualBytes)
        out.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                  static_cast<double>(*stats.virtualBytes));
    if (stats.openFiles)
        out.gauge("process_open_fds", "Number of open file descriptors.",
                  static_cast<double>(*stats.openFiles));
    if (stats.maxOpenFiles)
        out.gauge("process_max_fds", "Maximum number of open file descriptors.",
                  static_cast<double>(*stats.maxOpenFiles));
    if (stats.threads)
        out.gauge("process_threads", "Number of OS threads in the process.",
                  static_cast<double>(*stats.threads));
}

}  // namespace moravine::metrics
