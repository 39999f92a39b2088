#pragma once
// The sending side of the transfer exchange, after the request was read and admitted:
//
//  1. the accepting response;
//  2. the body: exactly the plain bytes, or data chunks and the end marker when the response
//     says Streaming; the source is read a piece or two ahead on a thread of its own (unless
//     its writer waits on this reader directly, as a live pipe's does), so a cold disk or a
//     wait for the uploader overlaps the previous piece's way out, and each piece goes out
//     from the buffer it was read into;
//  3. the digest, which may have to wait (an upload still being finalized), in the
//     completion frame.
//
// Every sender offers through it: the `send` command its file, the agent a growing cache
// file, a live pipe or an archive stream. It logs nothing and neither closes nor resets the
// stream: the outcome names the step that failed, and the caller says so in its own words.
// Blocks the calling thread (a stream handler's) until the exchange ends.

#include "src/peer/peer_stream.hpp"
#include "src/protocol/messages.hpp"
#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace moravine {

struct outgoingBody {
    wire::streamResponse response;  // OK set; Streaming chooses the chunked body
    byteReader* source = nullptr;
    // A plain body is read up to this many bytes; without it, to the source's end.
    std::optional<int64_t> limit;
    bool readAhead = true;
    size_t pieceSize = 4194304;  // one data chunk at most
    size_t pieces = 2;
    std::function<void()> interrupt;  // wakes a source read that waits (read ahead only)
    // The digest for the completion frame, asked for once the body is out; it may wait.
    // Empty when it cannot be given.
    std::function<std::string()> digest;
    // Hears the body bytes sent so far after each piece.
    std::function<void(int64_t)> progress;
};

struct serveOutcome {
    enum class step {
        response,    // writing the response failed
        bodyRead,    // the source failed
        bodyWrite,   // writing the body failed (`err` may be empty for a short write)
        shortBody,   // the source ended before `limit`
        digest,      // no digest could be given
        completion,  // writing the completion frame failed
        done,        // the whole exchange went out
    };
    step at = step::done;
    error err;
    int64_t sent = 0;  // body bytes sent
};

serveOutcome serve(peerStream& stream, outgoingBody& body);

}  // namespace moravine
