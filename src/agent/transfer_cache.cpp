/*
 * Counts, empties and ages out the two cache folders under a data folder through direct POSIX
 * calls, so each failure can be reported with its own errno. Counting recurses by path, while
 * deletion recurses through open folder descriptors. Both kinds of deletion list a folder first
 * and then hand its entries one at a time to the same recursive remover. They differ in how they
 * treat failure: clearing stops at the first error, and the age sweep carries on past an entry it
 * cannot remove. No state is kept between calls.
 */
#include "src/agent/transfer_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace moravine {

namespace {

namespace fs = std::filesystem;

// "op path: reason", in the lower-case form the rest of the system's messages use.
error systemError(std::string_view op, const fs::path& path, int code) {
    std::string reason = std::strerror(code);
    // Only the first letter is lowered, so "No such file or directory" for /x reads "open /x: no
    // such file or directory".
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return error(std::string(op) + " " + path.string() + ": " + reason);
}

// An unset variable and an empty one look the same to callers.
std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

result<fs::path> userCacheDir() {
#ifdef __APPLE__
    std::string home = envOrEmpty("HOME");
    if (home.empty()) return error("$HOME is not defined");
    return fs::path(home) / "Library" / "Caches";
#else
    // XDG Base Directory rules: a relative $XDG_CACHE_HOME is invalid and ignored.
    std::string xdg = envOrEmpty("XDG_CACHE_HOME");
    if (!xdg.empty() && xdg[0] == '/') return fs::path(xdg);
    std::string home = envOrEmpty("HOME");
    if (home.empty()) return error("neither $XDG_CACHE_HOME nor $HOME are defined");
    return fs::path(home) / ".cache";
#endif
}

// Names of the entries directly inside `dir`, sorted by byte order. `errno`-style code in
// `code` on failure (ENOENT for a missing folder).
std::vector<std::string> listDir(const fs::path& dir, int& code) {
    code = 0;
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        code = errno;
        return names;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared on each pass because storing a name may change it.
        errno = 0;
        struct dirent* entry = ::readdir(d);
        if (entry == nullptr) {
            code = errno;
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Adds to `stats` as it goes, so after an error the counts are partial. A folder holding files of
// 10 and 5 bytes adds 2 files and 15 bytes; the folder itself adds nothing.
error walk(const fs::path& path, cacheStats& stats) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return systemError("lstat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        stats.files += 1;
        stats.bytes += static_cast<int64_t>(st.st_size);
        return {};
    }
    int code = 0;
    std::vector<std::string> names = listDir(path, code);
    // The folder can vanish between the lstat above and this listing.
    if (code == ENOENT) return {};
    if (code != 0) return systemError("open", path, code);
    for (const auto& name : names) {
        if (auto err = walk(path / name, stats)) return err;
    }
    return {};
}

// Removes the entry `name` of the folder open as `parentFd`, and everything below it. Works
// through folder descriptors, so links are never followed (O_NOFOLLOW) and trees deeper
// than the longest path the system accepts still go. A missing entry is fine. `path` only
// names the entry in error messages.
error removeAt(int parentFd, const std::string& name, const fs::path& path) {
    // A link to a folder is seen here as a link, so it is unlinked below and its target stays
    // untouched.
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return systemError("lstat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT)
            return systemError("remove", path, errno);
        return {};
    }
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return systemError("open", path, errno);
    }
    // On success the directory stream owns `fd` and closedir releases it; on failure it must be
    // closed by hand, with errno saved first because close may overwrite it.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        int code = errno;
        ::close(fd);
        return systemError("open", path, code);
    }
    // Names are collected before anything is deleted, since removing entries during a readdir scan
    // may affect what the scan returns.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(d);
        if (entry == nullptr) break;
        std::string_view child = entry->d_name;
        if (child != "." && child != "..") names.emplace_back(child);
    }
    error err;
    for (const auto& child : names) {
        // dirfd only borrows the stream's descriptor, so the stream has to stay open until the
        // last child is gone.
        err = removeAt(::dirfd(d), child, path / child);
        if (err) break;
    }
    ::closedir(d);
    if (err) return err;
    // rmdir semantics apply: the folder must be empty by now, and an entry added meanwhile makes
    // this fail.
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return systemError("remove", path, errno);
    }
    return {};
}

// Removes `dir`/`name` and everything below it.
error removeEntry(const fs::path& dir, const std::string& name) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return systemError("open", dir, errno);
    }
    error err = removeAt(fd, name, dir / name);
    ::close(fd);
    return err;
}

// The clock's tick may be coarser than a nanosecond, so the conversion needs an explicit cast,
// which drops the remainder.
std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

result<fs::path> moravineDataDir() {
    auto base = userCacheDir();
    if (!base) return base.err();
    return *base / "Moravine";
}

result<cacheStats> transferCacheStats(const fs::path& dataDir) {
    cacheStats stats;
    for (auto name : cacheFolderNames) {
        if (auto err = walk(dataDir / name, stats)) return err;
    }
    return stats;
}

error clearTransferCache(const fs::path& dataDir) {
    for (auto name : cacheFolderNames) {
        fs::path dir = dataDir / name;
        int code = 0;
        std::vector<std::string> entries = listDir(dir, code);
        // A missing folder counts as empty here, because it is created below.
        if (code != 0 && code != ENOENT) return systemError("open", dir, code);
        for (const auto& entry : entries) {
            if (auto err = removeEntry(dir, entry)) return err;
        }
        if (auto err = createPrivateDirs(dir)) return err;
    }
    return {};
}

error cleanupExpiredTransferCache(const fs::path& dataDir, std::chrono::nanoseconds maxAge) {
    // The cutoff is taken once, so both folders are judged against the same instant. With a
    // `maxAge` of 24 hours at noon, an entry from 11:59 yesterday goes and one from 12:01
    // yesterday stays.
    auto cutoff = std::chrono::system_clock::now() -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(maxAge);
    return cleanupTransferCacheBefore(dataDir, cutoff);
}

error cleanupTransferCacheBefore(const fs::path& dataDir, std::chrono::system_clock::time_point cutoff) {
    for (auto name : cacheFolderNames) {
        fs::path dir = dataDir / name;
        int code = 0;
        std::vector<std::string> entries = listDir(dir, code);
        if (code != 0 && code != ENOENT) return systemError("open", dir, code);
        for (const auto& entry : entries) {
            struct stat st {};
            if (::lstat((dir / entry).c_str(), &st) != 0) continue;
            // A folder's own time moves when entries directly inside it are added or removed, not
            // when a file in it is rewritten. The removal error is dropped so that one stuck entry
            // does not end the sweep.
            if (modificationTime(st) < cutoff) (void)removeEntry(dir, entry);
        }
    }
    return {};
}

// Builds the path part by part: "/a/b" yields "/", "a" and "b", so /a is made before /a/b.
error createPrivateDirs(const fs::path& dir) {
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        // The root needs no creating, and a trailing slash yields an empty last part.
        if (part.empty() || part == "/") continue;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        int code = errno;
        struct stat st {};
        // Trying mkdir first leaves no gap between a check and the creation. stat follows links,
        // so a link to a folder is accepted as one.
        if (code == EEXIST && ::stat(current.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            // EEXIST would hide the real obstacle, a non-folder in the way, so ENOTDIR is reported
            // instead.
            return systemError("mkdir", current, ENOTDIR);
        }
        return systemError("mkdir", current, code);
    }
    return {};
}

}  // namespace moravine
