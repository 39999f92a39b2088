#pragma once
// Framing of a transfer stream. Two units travel on it:
//   control frame: 4-byte big-endian length N (1..maxFrameSize), then N bytes of one JSON
//                  message, no newline, no padding;
//   data chunk:    4-byte big-endian length L (0..maxDataChunkSize), then L payload bytes;
//                  L = 0 is the end marker of a chunked body.
// Headers and payloads go out as two separate writes, so payloads are never copied. None of
// these functions closes, resets or sets deadlines on the stream: the caller owns it. Errors
// from the stream are returned unchanged.

#include "src/json/json.hpp"
#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace moravine::wire {

// Bounds the memory one control frame can demand.
inline constexpr size_t maxFrameSize = 1048576;
// What a frame's buffer holds before its body starts to arrive; it then at most doubles
// with the bytes received, so memory follows what the peer sent, not what it announced.
inline constexpr size_t frameBufferStart = 4096;
// Matches the 4 MiB copy buffers of the senders and receivers.
inline constexpr size_t maxDataChunkSize = 4194304;
inline constexpr size_t lengthPrefixSize = 4;

// Writes `body` as one control frame: "frame too large" (nothing written) above
// maxFrameSize. An empty body is refused too, since no reader would accept it.
error writeFrameBody(byteWriter& writer, std::string_view body);
// Reads one control frame's body: "invalid frame size" for a length of 0 or above `limit`
// (at most maxFrameSize), without reading further. A reader that knows its message is
// small passes a smaller limit, so that a peer cannot make it hold a megabyte per stream.
result<std::string> readFrameBody(byteReader& reader, size_t limit = maxFrameSize);

// Writes `message` as JSON in one control frame.
template <class M>
error writeFrame(byteWriter& writer, const M& message) {
    return writeFrameBody(writer, json::encode(message));
}

// Reads one control frame and decodes it into `message`; the frame must hold exactly one
// JSON value. `limit` as for readFrameBody.
template <class M>
error readFrame(byteReader& reader, M& message, size_t limit = maxFrameSize) {
    auto body = readFrameBody(reader, limit);
    if (!body) return body.err();
    return json::decodeWhole(*body, message);
}

// Writes `payload` as one data chunk; an empty payload writes the end marker 00 00 00 00.
// "data chunk is too large" (nothing written) above maxDataChunkSize.
error writeDataChunk(byteWriter& writer, std::span<const uint8_t> payload);

}  // namespace moravine::wire
