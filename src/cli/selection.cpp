/*
 * Turns local paths into a tar stream in two passes. planSelection walks the paths and records
 * names, sizes and modes; buildSelection later reads the files and holds them to the recorded
 * sizes. Bytes flow from copyFileInto through tarWriter and countingWriter, then the gzip writer
 * if there is one, into hashingFileWriter, which stores and hashes them. Each writer refers to the
 * one it feeds, so it must be created after it. Closing follows the same direction, and the size
 * and digest are final only after that.
 */
#include "src/cli/selection.hpp"

#include "src/archive/archive_entry.hpp"
#include "src/archive/parallel_gzip_writer.hpp"
#include "src/archive/tar_writer.hpp"
#include "src/files/sha256_hasher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace moravine {

namespace fs = std::filesystem;

namespace {

// Reads a local folder tree into entries; the caller has checked the root is a folder.
class planner {
public:
    explicit planner(selectionPlan& plan) : plan_(plan) {}

    error add(const fs::path& source, const std::string& name) {
        struct stat st {};
        // lstat reports a link as itself, so links land in `skipped` and a link loop can't trap
        // the recursion.
        if (::lstat(source.c_str(), &st) != 0) return systemError("lstat", source, errno);
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            plan_.skipped.push_back(source.string());
            return {};
        }
        auto normalized = normalizeArchiveEntry(name);
        if (!normalized) return normalized.err();
        // The set spans all paths of one plan, so "a/x" and "b/x" given together clash: both would
        // be stored as "x".
        if (!names_.insert(*normalized).second) return error("duplicate archive path");
        selectionEntry entry;
        entry.source = source;
        entry.name = *normalized;
        entry.folder = S_ISDIR(st.st_mode);
        entry.size = entry.folder ? 0 : static_cast<int64_t>(st.st_size);
        entry.mtime = std::max<int64_t>(0, st.st_mtim.tv_sec);
        // Only two modes are stored for files: any execute bit gives 0755, none gives 0644, so
        // 0600 becomes 0644 and 0700 becomes 0755.
        entry.mode = entry.folder ? 0755 : ((st.st_mode & 0111) ? 0755 : 0644);
        // A folder is added before its children, so its header precedes their entries in the
        // stream.
        plan_.entries.push_back(entry);
        plan_.totalSize += entry.size;
        if (!entry.folder) return {};

        std::error_code ec;
        std::vector<fs::path> children;
        // The error_code forms keep the iterator from throwing; a failure stops the loop and is
        // reported below, so a half-read folder never passes as complete.
        for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec) return systemError("read folder", source, ec.value());
        // Directory order is unspecified; sorting gives the same tree the same entry order each
        // time.
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            if (auto err = add(child, *normalized + "/" + child.filename().string())) return err;
        }
        return {};
    }

private:
    selectionPlan& plan_;
    std::set<std::string> names_;
};

// Hashes and counts the bytes on their way into the cache file.
class hashingFileWriter final : public byteWriter {
public:
    explicit hashingFileWriter(fileHandle& file) : file_(file) {}
    ioResult write(std::span<const uint8_t> bytes) override {
        if (auto err = file_.writeAll(bytes)) return {0, err};
        // Reached only after the whole span was written, so the hash and count never include a
        // failed write.
        hasher_.update(bytes);
        written_ += static_cast<int64_t>(bytes.size());
        return {bytes.size(), {}};
    }
    int64_t written() const { return written_; }
    std::string digest() { return hasher_.hexDigest(); }

private:
    fileHandle& file_;
    sha256Hasher hasher_;
    int64_t written_ = 0;
};

// Counts the tar bytes on their way into the compressor.
class countingWriter final : public byteWriter {
public:
    explicit countingWriter(byteWriter& next) : next_(next) {}
    ioResult write(std::span<const uint8_t> bytes) override {
        ioResult r = next_.write(bytes);
        count_ += static_cast<int64_t>(r.count);
        return r;
    }
    int64_t count() const { return count_; }

private:
    byteWriter& next_;
    int64_t count_ = 0;
};

// An unnamed file in `folder` (a named one removed at once where the file system has no
// O_TMPFILE): nothing is left behind however the process ends.
result<fileHandle> unnamedFile(const fs::path& folder) {
    // Any failure here, not just missing O_TMPFILE support, leads to the named fallback, whose own
    // errno is the one reported.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fileHandle(fd, folder / "(selection)");
    std::string pattern = (folder / "moravine-selection-XXXXXX").string();
    // mkostemp replaces the X's in `pattern` itself, so the unlink below removes the file really
    // created.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return systemError("create", folder, errno);
    ::unlink(pattern.c_str());
    return fileHandle(fd, pattern);
}

// Copies exactly entry.size bytes, because the header already written announces that many. With a
// 1 MiB buffer and a size of 2,500,000, full reads take 1,048,576, 1,048,576 and 402,848 bytes.
// `done` runs on across files, so progress covers the whole selection.
error copyFileInto(const selectionEntry& entry, tarWriter& tar, std::vector<uint8_t>& buffer,
                   const std::function<void(int64_t)>& progress, int64_t& done) {
    // O_NOFOLLOW makes the open fail if the file was swapped for a link after planning.
    auto file = fileHandle::open(entry.source, O_RDONLY | O_NOFOLLOW);
    if (!file) return file.err();
    int64_t left = entry.size;
    while (left > 0) {
        auto n = file->read({buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size()))});
        if (!n) return n.err();
        if (*n == 0) break;
        if (auto r = tar.write({buffer.data(), *n}); r.err) return r.err;
        left -= static_cast<int64_t>(*n);
        done += static_cast<int64_t>(*n);
        if (progress) progress(done);
    }
    // Probes one byte past the planned end: `left` above zero means the file shrank, a byte read
    // here means it grew.
    uint8_t extra = 0;
    auto more = file->read({&extra, 1});
    if (left != 0 || !more || *more != 0)
        return error(fmt::format("{} changed while it was read", entry.source.string()));
    return {};
}

// The name a file or folder has here, whatever the path given ("photos/", ".", "../x").
std::string ownName(const fs::path& given) {
    // In /home/ann, "photos/" becomes "/home/ann/photos/", whose filename is empty, so the parent
    // step yields "photos"; "." yields "ann".
    fs::path full = fs::absolute(given).lexically_normal();
    if (full.filename().empty()) full = full.parent_path();
    return full.filename().string();
}

}  // namespace

result<selectionPlan> planSelection(const std::vector<std::string>& paths) {
    selectionPlan plan;
    planner walk(plan);
    for (const auto& given : paths) {
        if (auto err = walk.add(given, ownName(given))) return err;
    }
    if (plan.entries.empty()) return error("archive has no files");
    // The first entry is the given folder itself, so its name serves the archive; several paths or
    // a single file get the default name.
    const bool oneFolder = paths.size() == 1 && plan.entries.front().folder;
    plan.name = archiveFileName(oneFolder ? plan.entries.front().name : std::string(defaultArchiveName));
    return plan;
}

result<builtSelection> buildSelection(const selectionPlan& plan, bool compress, const fs::path& cacheDir,
                                      const std::function<void(int64_t)>& progress) {
    builtSelection built;
    auto file = unnamedFile(cacheDir);
    if (!file) return file.err();
    // Moved into place before `out` takes a reference to it.
    built.file = std::move(*file);
    hashingFileWriter out(built.file);
    std::unique_ptr<packageGzipWriter> gzip;
    if (compress) {
        auto made = newPackageGzipWriter(out);
        if (!made) return made.err();
        gzip = std::move(*made);
    }
    // Counts ahead of the compressor, so tarSize is the uncompressed length while out.written() is
    // the stored one. The cast gives both branches one type.
    countingWriter counted(gzip ? static_cast<byteWriter&>(*gzip) : out);
    tarWriter tar(counted);
    std::vector<uint8_t> buffer(1 << 20);
    int64_t done = 0;
    for (const auto& entry : plan.entries) {
        tarEntry header{entry.name, entry.size, entry.mtime, entry.mode, entry.folder};
        if (auto err = tar.writeHeader(header)) return err;
        if (entry.folder) continue;
        if (auto err = copyFileInto(entry, tar, buffer, progress, done)) return err;
    }
    // The tar must end first, as its closing bytes still have to pass through the compressor.
    if (auto err = tar.close()) return err;
    if (gzip) {
        if (auto err = gzip->close()) return err;
    }
    built.size = out.written();
    built.tarSize = counted.count();
    built.sha256 = out.digest();
    return built;
}

fs::path selectionCacheDir() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) return tmp;
    return "/var/tmp";
}

}  // namespace moravine
