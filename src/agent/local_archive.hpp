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
#include "src/util/error.hpp"
#include "src/util/io.hpp"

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
};

// A finished archive: the coordinator's finalized record and the bytes the chain produced.
struct archiveFinished {
    transfer record;
    int64_t wireSize = 0;
};

}  // namespace moravine
