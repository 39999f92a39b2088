/*
 * Formats log lines and hands each one to standard error or to an installed sink. The switches are
 * bits of one atomic mask, which the logging macro tests before it formats; the writing function
 * here does not test it, so always() gets through with every switch off. The sink is shared
 * between threads under a mutex, held from choosing the destination until the line is out.
 */
#include "p2p/core/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace p2p::log {

namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)> sinkFn;

}  // namespace

namespace detail {

// One bit per subsystem, at the position of its enum value: transport is bit 0, host is bit 7.
std::atomic<uint32_t> enabledMask{0};

void write(subsystem s, std::string_view message) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Only the fraction of the second: 12.000345 s leaves 345, which the format pads to 000345.
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000;
    std::tm local{};
    localtime_r(&seconds, &local);
    std::string line = fmt::format("{:02}:{:02}:{:02}.{:06} p2p.{} {}\n", local.tm_hour, local.tm_min,
                                   local.tm_sec, micros, nameOf(s), message);
    // One write per line, so lines from several threads never interleave.
    std::lock_guard lock(sinkMutex);
    if (sinkFn) {
        sinkFn(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace detail

std::string_view nameOf(subsystem s) {
    switch (s) {
        case subsystem::transport:
            return "transport";
        case subsystem::security:
            return "security";
        case subsystem::muxer:
            return "muxer";
        case subsystem::identify:
            return "identify";
        case subsystem::relay:
            return "relay";
        case subsystem::holepunch:
            return "holepunch";
        case subsystem::nat:
            return "nat";
        case subsystem::host:
            return "host";
    }
    return "unknown";
}

void enable(subsystem s, bool on) {
    const uint32_t bit = 1u << static_cast<unsigned>(s);
    if (on)
        detail::enabledMask.fetch_or(bit, std::memory_order_relaxed);
    else
        detail::enabledMask.fetch_and(~bit, std::memory_order_relaxed);
}

void enableAll(bool on) {
    // With 8 subsystems the full mask is (1 << 8) - 1 = 0xff.
    detail::enabledMask.store(on ? (1u << subsystemCount) - 1 : 0u, std::memory_order_relaxed);
}

// Waits for a line being written, so the previous sink is not called again once this returns.
void setSink(std::function<void(std::string_view line)> sink) {
    std::lock_guard lock(sinkMutex);
    sinkFn = std::move(sink);
}

void always(subsystem s, std::string_view message) {
    detail::write(s, message);
}

}  // namespace p2p::log
