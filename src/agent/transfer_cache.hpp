#pragma once
// The agent's data folder and the two cache folders inside it, "uploads" and "archives",
// which hold one cache file per upload session or selection archive. Only those two folders
// belong to the cache: the identity key and the launcher's logs beside them are never
// counted, cleared or expired.
//
// These functions touch only the file system and take no lock; callers decide when they may
// run (the agent sweeps before it serves, the launcher clears only without a running agent).

#include "src/util/error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace moravine {

inline constexpr std::string_view uploadsFolderName = "uploads";
inline constexpr std::string_view archivesFolderName = "archives";
// The cache folders, in the order every operation visits them.
inline constexpr std::array<std::string_view, 2> cacheFolderNames = {uploadsFolderName, archivesFolderName};

// Entries of the cache that are not folders, and the sum of their sizes (a symbolic link
// counts with the size of the link itself).
struct cacheStats {
    int64_t files = 0;
    int64_t bytes = 0;
};

// The user's cache folder joined with "Moravine": on macOS $HOME/Library/Caches, elsewhere
// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache. An error when no home
// folder is known. Nothing is created.
result<std::filesystem::path> moravineDataDir();

// Walks both cache folders (lexical order, links not followed). Entries that do not exist
// (a missing folder, a file deleted during the walk) are skipped; any other error ends the
// walk and is returned instead of the counts.
result<cacheStats> transferCacheStats(const std::filesystem::path& dataDir);

// Deletes everything inside both cache folders, then makes sure both exist (mode 0700). The
// first listing, deletion or creation error is returned at once; the cache is then partly
// cleared.
error clearTransferCache(const std::filesystem::path& dataDir);

// Deletes each entry directly inside a cache folder whose own modification time is strictly
// earlier than now minus `maxAge` (a folder entry goes whole). Entries whose metadata cannot
// be read and failed deletions are skipped; only a listing error other than "does not
// exist" is returned.
error cleanupExpiredTransferCache(const std::filesystem::path& dataDir, std::chrono::nanoseconds maxAge);
// The same with an explicit cutoff: an entry modified exactly at `cutoff` is kept.
error cleanupTransferCacheBefore(const std::filesystem::path& dataDir,
                                 std::chrono::system_clock::time_point cutoff);

// Creates `dir` and its missing parents with mode 0700 (before the umask); an existing
// folder is left as it is.
error createPrivateDirs(const std::filesystem::path& dir);

}  // namespace moravine
