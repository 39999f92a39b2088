#pragma once
// Several files or a folder offered as one transfer: a tar stream made by the same writer and
// name rules as the agent's selection archives, built once into an unnamed cache file before
// the code is shown, so its size and digest are known and every receiver gets an ordinary
// verified file.

#include "src/files/files.hpp"
#include "src/util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace moravine {

// One entry of the archive, from the local file or folder it is read from.
struct selectionEntry {
    std::filesystem::path source;
    std::string name;  // the path inside the archive
    bool folder = false;
    int64_t size = 0;
    int64_t mtime = 0;
    unsigned mode = 0644;
};

struct selectionPlan {
    std::vector<selectionEntry> entries;
    std::vector<std::string> skipped;  // local paths left out: links and special files
    int64_t totalSize = 0;             // of the files' data
    std::string name;                  // offered name, ".tar" at the end
};

// The entries for the paths given: a file becomes an entry of its name, a folder its name and
// everything under it, in name order. Symbolic links and special files are skipped. Errors:
// the file system's, "invalid archive path", "duplicate archive path", "archive has no files".
result<selectionPlan> planSelection(const std::vector<std::string>& paths);

struct builtSelection {
    fileHandle file;   // unnamed: it goes when the process does
    int64_t size = 0;  // bytes of the stream (compressed, when compressing)
    int64_t tarSize = 0;
    std::string sha256;  // of the stream's bytes
};

// Writes the tar stream (gzip-compressed when `compress`) into an unnamed file in `cacheDir`,
// hashing it as it goes; `progress` hears the file bytes read so far. A file that changes
// size while it is read fails the build ("FILE changed while it was read").
result<builtSelection> buildSelection(const selectionPlan& plan, bool compress,
                                      const std::filesystem::path& cacheDir,
                                      const std::function<void(int64_t)>& progress);

// Where the terminal keeps a built selection: $TMPDIR, else /var/tmp (meant for large
// temporary files, unlike a /tmp that may live in memory).
std::filesystem::path selectionCacheDir();

}  // namespace moravine
