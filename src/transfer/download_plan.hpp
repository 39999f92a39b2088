#pragma once
// How a received body is handed on, decided before any byte of it: whether it is decoded,
// what the browser is told about it (Content-Length, Content-Encoding), and how far the wire
// is read. Every download decides it here, from what the sender (or the agent's own upload)
// said about the body and whether the stored bytes were asked for.
//
// Pure: no I/O, so each shape of body is one row of a table test.

#include <cstdint>
#include <optional>

namespace moravine {

// What is known about a body when its download starts.
struct bodyShape {
    bool chunked = false;  // a chunked body (a streaming package, a live upload): size unknown
    bool gzip = false;     // the stored bytes are gzip
    // The bytes on the wire of a plain body, when known: a compressed upload still arriving at
    // this agent does not know it yet.
    std::optional<int64_t> wireSize;
    int64_t originalSize = 0;  // the size after decoding, as announced
};

// Where the body goes.
enum class bodySink {
    browser,  // an HTTP response: a chunked body gets no length, so it is always decoded
    file,     // a file on disk: keeps the stored bytes whenever they are asked for
};

struct downloadPlan {
    bool decode = false;
    bool contentEncodingGzip = false;      // the browser gets the stored gzip bytes and decodes them
    std::optional<int64_t> contentLength;  // announced only when the whole body's size is known
    std::optional<int64_t> wireLimit;      // a plain body of known size is read up to it and no further
};

downloadPlan planDownload(const bodyShape& shape, bool storedBytesWanted, bodySink sink);

}  // namespace moravine
