#pragma once
// A selection archive being built: the website streams the selected files one by one, and
// each becomes an entry of one tar stream, optionally gzip-compressed, that flows into an
// ordinary upload session (a cached one whose file receivers read as it grows, or a live one
// piped to its one receiver). The transfer is registered when the archive begins, so its code
// can be shown at once; finishing finalizes it with the digest of what was produced.
//
// Locking: `mu` guards every field and every write into the writers, and is held for a
// whole entry, body copy included, so one archive's entries are written strictly one after
// another. Lock order: the agent's mu, then an archive's, then an upload's.

#include "src/agent/local_upload.hpp"
#include "src/archive/parallel_gzip_writer.hpp"
#include "src/archive/tar_writer.hpp"
#include "src/files/files.hpp"
#include "src/http/request.hpp"
#include "src/sync/context.hpp"
#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace moravine {

struct localArchive {
    // Timed, so that the agent's shutdown can give up on an entry that waits for a browser.
    std::timed_mutex mu;
    std::string id;    // 32 lowercase hexadecimal characters
    std::string name;  // ends in ".tar" in any letter case
    std::filesystem::path
        path;  // the cache file (the session's, open only while written); empty for a live archive

    // The writer chain, each writing into the one declared before it: tar → gzip (when
    // compressing) → tracked writer of the session → cache file or live pipe.
    std::unique_ptr<byteWriter> destination;
    std::unique_ptr<byteWriter> tracked;
    std::unique_ptr<packageGzipWriter> gzipper;
    std::unique_ptr<tarWriter> writer;

    std::set<std::string> entries;  // normalized paths of the entries written whole
    bool closed = false;
    std::string failed;  // the first failure; refuses everything from then on
    bool compress = false;
    std::shared_ptr<localUpload> upload;

    // The agent is stopping. Fails a live session first, which closes the pipe under a live
    // entry blocked on its receiver, so that it lets go of `mu`; then ends the writers,
    // unless an entry still reading a slow browser's body holds `mu` past `wait` (the cache
    // file goes either way).
    void stop(const error& why, std::chrono::steady_clock::duration wait);
};

// A finished archive: the coordinator's finalized record and the bytes the chain produced.
struct archiveFinished {
    transfer record;
    int64_t wireSize = 0;
};

class localAgent;

// Registers a selection archive at the coordinator (wire size unknown, encoding "gzip" when
// compressing) and keeps it in the agent's registry under a fresh id, its session under the
// code, so receivers may connect at once. Errors: "invalid selected size", the
// coordinator's, the cache file's, the compressor's.
result<std::shared_ptr<localArchive>> beginArchive(localAgent& agent, const contextPtr& ctx,
                                                   const std::string& name, int64_t selectedSize,
                                                   bool compress, bool live);
// Writes one file (the request's body, of its declared length) as the archive's next entry,
// holding the archive's lock throughout. Refusals leave the archive as it was; a writer or
// body failure fails it for good. Gives the bytes taken from the body.
result<int64_t> addArchiveEntry(localAgent& agent, const std::shared_ptr<localArchive>& archive,
                                http::request& r);
// Ends the tar and gzip streams and finalizes the transfer with the bytes produced; a
// finished archive leaves the registry. Errors: "archive is already finished", the
// archive's failure, "archive has no files", the writers', the finalization's.
result<archiveFinished> finishArchive(localAgent& agent, const contextPtr& ctx,
                                      const std::shared_ptr<localArchive>& archive);

}  // namespace moravine
