#pragma once
// libp2p ping (https://github.com/libp2p/specs/blob/master/ping/ping.md): the initiator
// writes 32 random bytes, the responder echoes them, the initiator times the round trip.
// The initiator may repeat on the same stream; the responder echoes until the stream ends.
//
// Both sides run on the stream's executor (the network thread) and own nothing beyond the
// call: the caller keeps the stream alive and decides when to close it.

#include "p2p/core/byte_stream.hpp"

#include <chrono>
#include <string_view>

namespace p2p::ping {

inline constexpr std::string_view protocolId = "/ipfs/ping/1.0.0";
inline constexpr size_t payloadSize = 32;

enum class errc {
    payloadMismatch = 1,  // the responder sent back bytes other than ours
    truncatedPayload,     // the stream ended inside a payload
};
const boost::system::error_category& category();
inline error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

using duration = std::chrono::steady_clock::duration;

// One round trip: writes a fresh random payload, reads the echo, checks it and returns the
// time from the write to the last byte of the echo. Leaves the stream open for more pings.
awaitable<std::tuple<error_code, duration>> asyncPing(byteStream& stream);

// Echoes 32-byte payloads until the initiator ends its side; then ends ours. A clean end
// between payloads is success; an end inside a payload is errc::truncatedPayload; any stream
// error comes back as it is. The stream is not closed on failure: the caller resets it.
awaitable<error_code> asyncServe(byteStream& stream);

}  // namespace p2p::ping

namespace boost::system {
template <>
struct is_error_code_enum<p2p::ping::errc> : std::true_type {};
}  // namespace boost::system
