#pragma once
// The receiving half of every download, from its source to its sink:
//
//   source -> read-ahead (its own thread) -> SHA-256 of the wire bytes -> [gzip decoder] -> sink
//
// The source is a transfer stream's plain body (bounded by its size, so the completion frame
// stays unread), its chunked body, or the agent's own upload. The digest covers the wire bytes
// before any decoding, as the sending side's does. A plain copy writes the pieces the
// read-ahead lends, so no byte is copied between reading and writing.
//
// Thread-safety: one consuming thread. Leaving early (a failed write, destruction) stops the
// read-ahead, which calls `interrupt` to wake a source read that waits.

#include "src/archive/gzip_decoder.hpp"
#include "src/files/hashing_reader.hpp"
#include "src/files/sha256_hasher.hpp"
#include "src/sync/read_ahead_reader.hpp"
#include "src/transfer/body_end_watch.hpp"
#include "src/util/io.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moravine {

class incomingBody {
public:
    struct options {
        std::optional<int64_t> wireLimit;  // read no further than this many wire bytes
        bool decode = false;               // the sink gets what a gzip decoder makes of them
        // Read the source on a thread of its own, a few pieces ahead; off for a source whose
        // writer waits on this reader directly (a live pipe).
        bool readAhead = true;
        std::function<void()> interrupt;  // wakes a source read that waits
        // Set on the reading thread once the body has been read whole (`wireLimit` bytes, or
        // the source's end), before those last bytes can reach the sink.
        std::atomic<bool>* whole = nullptr;
    };

    incomingBody(byteReader& source, options opts);
    ~incomingBody();
    incomingBody(const incomingBody&) = delete;
    incomingBody& operator=(const incomingBody&) = delete;

    // When decoding, reads the gzip header (which may wait for the first bytes), so a bad one
    // can still be answered before anything went out. Errors: the decoder's.
    error start();

    struct outcome {
        int64_t written = 0;    // bytes the sink took (decoded ones when decoding)
        int64_t wireBytes = 0;  // bytes taken from the source
        error err;              // the first read, decode or write error; none at the end
        bool writeFailed = false;
    };
    // Copies the body into `sink` until its end or the first error, then closes the decoder.
    // `progress` hears the wire bytes taken so far after each write.
    outcome copyInto(byteWriter& sink, const std::function<void(int64_t)>& progress = {});

    // The hex digest of the wire bytes taken so far; call after copyInto.
    std::string digest() const { return hasher_.currentHexDigest(); }

private:
    outcome copyPlain(byteWriter& sink, const std::function<void(int64_t)>& progress);
    outcome copyReading(byteReader& from, byteWriter& sink, const std::function<void(int64_t)>& progress);

    options opts_;
    sha256Hasher hasher_;
    std::unique_ptr<bodyEndWatch> watch_;
    std::unique_ptr<readAheadReader> ahead_;
    std::unique_ptr<hashingReader> wire_;
    std::unique_ptr<gzipDecoder> decoder_;
};

}  // namespace moravine
