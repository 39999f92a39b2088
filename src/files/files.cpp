/*
 * Wraps POSIX file calls in an owning handle and turns errno into errors that name the operation
 * and the path. A handle owns its descriptor alone, and -1 marks one that is closed or moved from.
 * Reads may return fewer bytes than asked, while the write methods loop until all is written or a
 * call fails. Interrupted opens, reads and writes are repeated.
 */
#include "src/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace moravine {

std::string systemReason(int code) {
    // Lowercases the first letter so the reason reads on after a colon: "No such file or
    // directory" becomes "no such file or directory".
    std::string reason = std::strerror(code);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return reason;
}

error systemError(std::string_view operation, const std::filesystem::path& path, int code) {
    return error(std::string(operation) + " " + path.string() + ": " + systemReason(code));
}

// Trailing slashes are dropped first: "/a/b/" gives "b", "///" gives "/", and an empty path gives
// ".".
std::string lastPathElement(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path);
}

error makeDirectories(const std::filesystem::path& path, unsigned mode) {
    if (path.empty()) return systemError("mkdir", path, ENOENT);
    std::filesystem::path prefix;
    // Normalizing is purely textual: "a/b/../c" becomes "a/c", so "a" and "a/c" are created and
    // "b" is not.
    for (const auto& part : path.lexically_normal()) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(prefix.c_str(), mode) == 0) continue;
        // Saved at once, because the stat below may overwrite errno. stat follows symbolic links,
        // so a link to a directory counts as an existing directory.
        const int code = errno;
        struct stat info {};
        if (code == EEXIST && ::stat(prefix.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) continue;
            return systemError("mkdir", prefix, ENOTDIR);
        }
        return systemError("mkdir", prefix, code);
    }
    return {};
}

fileHandle::~fileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

fileHandle::fileHandle(fileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

fileHandle& fileHandle::operator=(fileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // The source is left with -1, so its destructor does not close the descriptor that now
        // belongs here.
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

result<fileHandle> fileHandle::open(const std::filesystem::path& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError("open", path, errno);
    return fileHandle(fd, path);
}

result<fileHandle> fileHandle::createFresh(const std::filesystem::path& path, unsigned mode) {
    // A name that is taken again right after each removal is someone racing us on purpose:
    // give up after a few rounds rather than loop.
    constexpr int attempts = 4;
    int fd = -1;
    for (int i = 0; i < attempts; ++i) {
        // A missing file is fine, since the name only has to be free.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
        do {
            // O_EXCL makes the call fail if the name exists again, even as a symbolic link, so a
            // returned handle always refers to a newly created file.
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        // Only a name that is taken again is worth another round; other failures end the loop with
        // errno still set for the report below.
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return systemError("open", path, errno);
    return fileHandle(fd, path);
}

result<size_t> fileHandle::read(std::span<uint8_t> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        // Zero is a success too: for a nonempty buffer it means the end of the file.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return systemError("read", path_, errno);
    }
}

error fileHandle::writeAll(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("write", path_, errno);
        }
        // A short write is no error; the loop goes on with the bytes that remain.
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

result<size_t> fileHandle::readAt(std::span<uint8_t> buffer, int64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), offset);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return systemError("read", path_, errno);
    }
}

ioResult fileHandle::writeAllAt(std::span<const uint8_t> bytes, int64_t offset) {
    size_t written = 0;
    while (written < bytes.size()) {
        // If 4 of 10 bytes meant for offset 100 are written, the next call sends the other 6 to
        // offset 104. On failure the count of bytes already written is returned with the error.
        ssize_t n = ::pwrite(fd_, bytes.data() + written, bytes.size() - written,
                             offset + static_cast<int64_t>(written));
        if (n < 0) {
            if (errno == EINTR) continue;
            return {written, systemError("write", path_, errno)};
        }
        written += static_cast<size_t>(n);
    }
    return {written, {}};
}

error fileHandle::sync() {
    if (::fsync(fd_) != 0) return systemError("sync", path_, errno);
    return {};
}

error fileHandle::close() {
    // Closing twice is harmless: the first call leaves -1 behind, which also keeps the destructor
    // from closing a number that may have been reused.
    if (fd_ < 0) return {};
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) return systemError("close", path_, errno);
    return {};
}

}  // namespace moravine
