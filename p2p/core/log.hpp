#pragma once
// The stack's diagnostic log: one switch per subsystem, all off by default, written to
// standard error as "<time of day to the microsecond> p2p.<subsystem> <message>".
//
// Off costs one relaxed atomic load: P2P_LOG checks logEnabled() before it formats, so the
// arguments are never formatted (nor evaluated) unless that subsystem is on.
//
// Thread-safe: switches may change while other threads log; each line is written whole.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace p2p::log {

enum class subsystem : uint8_t {
    transport,  // dials and listeners (tcp, quic, websocket)
    security,   // noise and TLS handshakes
    muxer,      // yamux sessions
    identify,   // identify and identify push
    relay,      // circuit relay v2, both the service and the client
    holepunch,  // DCUtR and the punches it drives
    nat,        // port mapping (UPnP, NAT-PMP)
    host,       // the swarm and host: connections, streams, coroutines that failed
};

inline constexpr size_t subsystemCount = 8;

// "transport", "security", ...: the name written on each line.
std::string_view nameOf(subsystem s);

namespace detail {
extern std::atomic<uint32_t> enabledMask;
void write(subsystem s, std::string_view message);
}  // namespace detail

inline bool logEnabled(subsystem s) {
    return (detail::enabledMask.load(std::memory_order_relaxed) >> static_cast<unsigned>(s)) & 1u;
}

void enable(subsystem s, bool on = true);
// Every subsystem on (true) or off (false).
void enableAll(bool on);

// Sends each finished line (with its newline) to `sink` instead of standard error; an empty
// function restores standard error. Called under the log's lock: the sink must not log.
void setSink(std::function<void(std::string_view line)> sink);

// Writes one line regardless of the switches: for failures that are bugs in the stack
// (an exception escaping a coroutine), which must never pass silently.
void always(subsystem s, std::string_view message);

// Formats and writes one line when `s` is on.
template <class... Args>
void write(subsystem s, fmt::format_string<Args...> format, Args&&... args) {
    detail::write(s, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace p2p::log

// The guard sits outside the call so that nothing is formatted or evaluated when off.
#define P2P_LOG(sub, ...)                                               \
    do {                                                                \
        if (::p2p::log::logEnabled(::p2p::log::subsystem::sub))         \
            ::p2p::log::write(::p2p::log::subsystem::sub, __VA_ARGS__); \
    } while (false)
