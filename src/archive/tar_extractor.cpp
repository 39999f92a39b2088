#include "src/archive/tar_extractor.hpp"

#include "src/archive/archive_entry.hpp"
#include "src/archive/tar_writer.hpp"
#include "src/files/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace moravine {

namespace {

// A PAX or long-name record larger than this is not one a path or a size needs.
constexpr size_t maxExtensionSize = 65536;

// An octal field, or GNU's base-256 form (first byte 0x80) for numbers that do not fit.
std::optional<int64_t> numberField(const uint8_t* field, size_t width) {
    if (field[0] == 0x80) {
        uint64_t value = 0;
        for (size_t i = 1; i < width; ++i) {
            if (value >> 55) return std::nullopt;
            value = value << 8 | field[i];
        }
        return static_cast<int64_t>(value);
    }
    int64_t value = 0;
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    bool digits = false;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value >> 60) return std::nullopt;
        value = value * 8 + (field[i] - '0');
        digits = true;
    }
    if (i < width && field[i] != 0 && field[i] != ' ') return std::nullopt;
    if (!digits) return 0;
    return value;
}

std::string textField(const uint8_t* field, size_t width) {
    const auto* end = std::find(field, field + width, uint8_t{0});
    return std::string(reinterpret_cast<const char*>(field), static_cast<size_t>(end - field));
}

// The stored checksum against both sums the formats have used (bytes read unsigned and signed).
bool checksumMatches(const uint8_t* h) {
    auto stored = numberField(h + 148, 8);
    if (!stored) return false;
    int64_t unsignedSum = 0, signedSum = 0;
    for (size_t i = 0; i < tarBlockSize; ++i) {
        const bool inField = i >= 148 && i < 156;
        unsignedSum += inField ? ' ' : h[i];
        signedSum += inField ? ' ' : static_cast<int8_t>(h[i]);
    }
    return *stored == unsignedSum || *stored == signedSum;
}

int64_t paddingFor(int64_t size) {
    const auto block = static_cast<int64_t>(tarBlockSize);
    return (block - size % block) % block;
}

// The "path" and "size" records of a PAX extended header ("LEN KEY=VALUE\n" each).
error readPaxRecords(std::string_view records, std::optional<std::string>& path,
                     std::optional<int64_t>& size) {
    while (!records.empty()) {
        const size_t space = records.find(' ');
        size_t length = 0;
        if (space == std::string_view::npos ||
            std::from_chars(records.data(), records.data() + space, length).ec != std::errc() ||
            length <= space + 1 || length > records.size() || records[length - 1] != '\n')
            return error("tar: invalid extended header");
        const std::string_view record = records.substr(space + 1, length - space - 2);
        records.remove_prefix(length);
        const size_t eq = record.find('=');
        if (eq == std::string_view::npos) return error("tar: invalid extended header");
        const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") path = std::string(value);
        if (key == "size") {
            int64_t parsed = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            if (ec != std::errc() || end != value.data() + value.size() || parsed < 0)
                return error("tar: invalid extended header");
            size = parsed;
        }
    }
    return {};
}

// The path's elements without "" and "."; the reason it is refused otherwise.
std::optional<std::string> splitSafePath(const std::string& name, std::vector<std::string>& parts) {
    if (name.find('\0') != std::string::npos) return "NUL in path";
    if (name.size() > maxArchiveEntryPath) return "path too long";
    if (!name.empty() && name.front() == '/') return "absolute path";
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(start, slash - start);
        if (part == "..") return "path climbs with ..";
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = slash + 1;
    }
    if (parts.empty()) return "empty path";
    return std::nullopt;
}

}  // namespace

error tarExtractor::fail(error err) {
    if (!failed_) failed_ = std::move(err);
    (void)file_.close();
    return failed_;
}

error tarExtractor::refuse(const std::string& name, const std::string& reason) {
    return fail(error(fmt::format("archive entry refused: {} ({})", name, reason)));
}

ioResult tarExtractor::write(std::span<const uint8_t> bytes) {
    if (failed_) return {0, failed_};
    size_t used = 0;
    while (used < bytes.size()) {
        std::span<const uint8_t> rest = bytes.subspan(used);
        switch (state_) {
            case state::end:
                // What follows the end marker is the writer's record padding.
                return {bytes.size(), {}};
            case state::header: {
                const size_t take = std::min(rest.size(), tarBlockSize - block_.size());
                block_.insert(block_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
                used += take;
                if (block_.size() == tarBlockSize) {
                    if (auto err = onHeader()) return {used, err};
                    block_.clear();
                }
                break;
            }
            case state::extension: {
                const size_t take = static_cast<size_t>(
                    std::min<int64_t>(static_cast<int64_t>(rest.size()), remaining_ + padding_));
                const size_t data =
                    static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(take), remaining_));
                extension_.insert(extension_.end(), rest.begin(),
                                  rest.begin() + static_cast<std::ptrdiff_t>(data));
                remaining_ -= static_cast<int64_t>(data);
                padding_ -= static_cast<int64_t>(take - data);
                used += take;
                if (remaining_ == 0 && padding_ == 0) {
                    const std::string_view text(reinterpret_cast<const char*>(extension_.data()),
                                                extension_.size());
                    if (extensionType_ == 'x') {
                        if (auto err = readPaxRecords(text, nextPath_, nextSize_)) return {used, fail(err)};
                    } else if (extensionType_ == 'L') {
                        nextPath_ = std::string(text.substr(0, text.find('\0')));
                    }
                    extension_.clear();
                    state_ = state::header;
                }
                break;
            }
            case state::data: {
                const size_t data =
                    static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(rest.size()), remaining_));
                if (data > 0 && file_.isOpen()) {
                    if (auto err = file_.writeAll(rest.first(data))) return {used, fail(err)};
                }
                remaining_ -= static_cast<int64_t>(data);
                used += data;
                const size_t pad = static_cast<size_t>(
                    std::min<int64_t>(static_cast<int64_t>(rest.size() - data), padding_));
                padding_ -= static_cast<int64_t>(pad);
                used += pad;
                if (remaining_ == 0) {
                    if (auto err = endFile()) return {used, err};
                    if (padding_ == 0) state_ = state::header;
                }
                break;
            }
        }
    }
    return {bytes.size(), {}};
}

error tarExtractor::onHeader() {
    const uint8_t* h = block_.data();
    if (std::all_of(block_.begin(), block_.end(), [](uint8_t b) { return b == 0; })) {
        // Two zero blocks end the archive; one alone is tolerated, as tar readers do.
        if (++zeroBlocks_ == 2) state_ = state::end;
        return {};
    }
    zeroBlocks_ = 0;
    if (!checksumMatches(h)) return fail(error("tar: invalid header"));
    const char type = static_cast<char>(h[156]);
    auto size = numberField(h + 124, 12);
    auto mtime = numberField(h + 136, 12);
    auto mode = numberField(h + 100, 8);
    if (!size || *size < 0 || !mtime || !mode) return fail(error("tar: invalid header"));

    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        if (static_cast<uint64_t>(*size) > maxExtensionSize)
            return fail(error("tar: extended header too large"));
        // A global header's settings and a long link name do not matter to what is written.
        extensionType_ = type;
        extension_.clear();
        remaining_ = *size;
        padding_ = paddingFor(*size);
        state_ = state::extension;
        if (remaining_ == 0 && padding_ == 0) state_ = state::header;
        return {};
    }

    std::string name;
    if (nextPath_) {
        name = *nextPath_;
    } else {
        name = textField(h, 100);
        const bool ustar = std::memcmp(h + 257, "ustar", 5) == 0;
        const std::string prefix = ustar ? textField(h + 345, 155) : std::string();
        if (!prefix.empty()) name = prefix + "/" + name;
    }
    const int64_t entrySize = nextSize_.value_or(*size);
    nextPath_.reset();
    nextSize_.reset();
    return startEntry(name, type, entrySize, *mtime, static_cast<unsigned>(*mode));
}

error tarExtractor::startEntry(const std::string& name, char type, int64_t size, int64_t mtime,
                               unsigned mode) {
    const bool regular = type == '0' || type == '\0' || type == '7';
    const bool folder = type == '5';
    if (!regular && !folder) {
        const char* kind = type == '1'   ? "hard link"
                           : type == '2' ? "symbolic link"
                           : type == '3' ? "character device"
                           : type == '4' ? "block device"
                           : type == '6' ? "pipe"
                                         : "unsupported entry type";
        return refuse(name, kind);
    }
    std::vector<std::string> parts;
    if (auto reason = splitSafePath(name, parts)) return refuse(name, *reason);

    // Parent folders are made as needed; a path through anything else (a file written
    // earlier) is refused rather than followed.
    std::string relative;
    const size_t parents = folder ? parts.size() : parts.size() - 1;
    for (size_t i = 0; i < parents; ++i) {
        relative += (i ? "/" : "") + parts[i];
        if (folders_.count(relative)) continue;
        if (::mkdir((folder_ / relative).c_str(), 0755) != 0)
            return errno == EEXIST ? refuse(name, "a path element is not a folder")
                                   : fail(systemError("mkdir", folder_ / relative, errno));
        folders_.insert(relative);
    }
    if (topSeen_.insert(parts.front()).second) topLevel_.push_back(parts.front());
    remaining_ = size;
    padding_ = paddingFor(size);
    state_ = state::data;
    if (folder) {
        // A folder's data, if a writer gave any, is skipped.
        if (remaining_ == 0 && padding_ == 0) state_ = state::header;
        return {};
    }
    relative += (relative.empty() ? "" : "/") + parts.back();
    if (folders_.count(relative)) return refuse(name, "a folder of that name came first");
    // A later entry of the same name replaces the earlier file, as tar does; O_NOFOLLOW keeps
    // the write from going anywhere but this folder.
    auto opened = fileHandle::open(folder_ / relative, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                   (mode & 0111) ? 0755 : 0644);
    if (!opened) return fail(opened.err());
    file_ = std::move(*opened);
    fileTime_ = mtime;
    ++files_;
    if (remaining_ == 0) {
        if (auto err = endFile()) return err;
        if (padding_ == 0) state_ = state::header;
    }
    return {};
}

error tarExtractor::endFile() {
    if (!file_.isOpen()) return {};
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(fileTime_), 0}};
    (void)::futimens(file_.fd(), times);
    if (auto err = file_.close()) return fail(err);
    return {};
}

error tarExtractor::finish() {
    if (failed_) return failed_;
    if (state_ == state::end || (state_ == state::header && block_.empty())) return endFile();
    return fail(error("tar: archive ends inside an entry"));
}

}  // namespace moravine
