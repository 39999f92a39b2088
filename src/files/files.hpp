#pragma once
// File handling shared by the commands and the agent: whole-buffer and positional reads and
// writes on a descriptor, the system's errors in the form "open PATH: no such file or
// directory", and the last element of a path as every side names files.

#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace moravine {

// Bulk copies (hashing, sending, receiving) go through one buffer of this size.
inline constexpr size_t copyBufferSize = 4194304;

// The system's text for the errno value `code`, in lower case ("no such file or directory").
std::string systemReason(int code);
// "OP PATH: reason" for the errno value `code`.
error systemError(std::string_view operation, const std::filesystem::path& path, int code);

// The last element of a path: trailing slashes dropped, then what follows the last slash.
// "" gives ".", a name of slashes only gives "/".
std::string lastPathElement(std::string_view path);

// Creates the folder and every missing parent with `mode` (before the file-creation mask);
// an existing folder is fine. Errors: "mkdir PATH: ..." (ENOTDIR when a file is in the way).
error makeDirectories(const std::filesystem::path& path, unsigned mode);

// An open file descriptor, closed when the object goes.
class fileHandle {
public:
    fileHandle() = default;
    fileHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~fileHandle();
    fileHandle(fileHandle&& other) noexcept;
    fileHandle& operator=(fileHandle&& other) noexcept;
    fileHandle(const fileHandle&) = delete;
    fileHandle& operator=(const fileHandle&) = delete;

    // open(2) with the flags and mode given; O_CLOEXEC is added.
    static result<fileHandle> open(const std::filesystem::path& path, int flags, unsigned mode = 0);
    // A new, empty file at `path` for reading and writing, with `mode` (before the mask).
    // Whatever has that name now (a file, a hard or symbolic link planted there) is removed,
    // never opened: truncating through a planted hard link would overwrite its target. The
    // file is then made with O_EXCL, so nothing that appears in between is written through
    // either. Errors: "remove PATH: ..." (a folder in the way), "open PATH: ..." (EEXIST when
    // something keeps reappearing at the name).
    static result<fileHandle> createFresh(const std::filesystem::path& path, unsigned mode);

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Reads up to buffer.size() bytes; 0 at the end of the file. Errors: "read PATH: ...".
    result<size_t> read(std::span<uint8_t> buffer);
    // Writes every byte. Errors: "write PATH: ...".
    error writeAll(std::span<const uint8_t> bytes);
    // Positional forms: they leave the descriptor's own offset alone, so several threads may
    // read and write one descriptor at different positions. readAt returns 0 at the end.
    result<size_t> readAt(std::span<uint8_t> buffer, int64_t offset);
    // Writes every byte at `offset`; the count tells how many went in before a failure.
    ioResult writeAllAt(std::span<const uint8_t> bytes, int64_t offset);
    // Flushes the file to stable storage. Errors: "sync PATH: ...".
    error sync();
    // Closes now and reports the close error ("close PATH: ..."); later calls do nothing.
    error close();

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace moravine
