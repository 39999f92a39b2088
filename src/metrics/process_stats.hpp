#pragma once
// The process's own figures that every Prometheus exporter reports under the standard
// process_* names, read from /proc/self on Linux. Elsewhere, or when /proc cannot be read,
// the fields stay empty and the exporter leaves those metrics out.

#include <cstdint>
#include <optional>

namespace moravine::metrics {

struct processStats {
    std::optional<double> cpuSeconds;  // user and system time together
    std::optional<uint64_t> residentBytes;
    std::optional<uint64_t> virtualBytes;
    std::optional<uint64_t> openFiles;
    std::optional<uint64_t> maxOpenFiles;  // the soft limit
    std::optional<uint64_t> threads;
};

// A few small reads of /proc/self; no more than a scrape's worth of work.
processStats readProcessStats();

class exposition;
// Writes the fields that are known as process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and process_threads.
void writeProcessStats(exposition& out, const processStats& stats);

}  // namespace moravine::metrics
