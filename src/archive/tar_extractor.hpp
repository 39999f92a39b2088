#pragma once
// Unpacks a tar stream into a folder as its bytes arrive: ustar and GNU headers, with PAX
// ("path", "size") and GNU long-name records. The folder must be one this extractor owns
// (made empty for it), so nothing but what it writes is found on a path inside.
//
// Only regular files and folders are written. The stream is a stranger's, so an entry is
// refused, and the whole extraction fails with "archive entry refused: NAME (REASON)", when
// its path is absolute, climbs with "..", holds a NUL or is longer than a path may be, when
// it is a link, a device or a pipe, or when it would write through something not made as a
// folder. A refused stream leaves what came before it in the folder; the caller removes it.
//
// Thread-safety: one thread at a time.

#include "src/files/files.hpp"
#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moravine {

class tarExtractor final : public byteWriter {
public:
    explicit tarExtractor(std::filesystem::path folder) : folder_(std::move(folder)) {}
    tarExtractor(const tarExtractor&) = delete;
    tarExtractor& operator=(const tarExtractor&) = delete;

    ioResult write(std::span<const uint8_t> bytes) override;
    // The stream ended: an error unless it ended between entries. Closes the last file.
    error finish();

    // The first path elements of everything written, in the order they appeared.
    const std::vector<std::string>& topLevel() const { return topLevel_; }
    int64_t files() const { return files_; }

private:
    enum class state { header, data, extension, end };

    error onHeader();
    error startEntry(const std::string& name, char type, int64_t size, int64_t mtime, unsigned mode);
    error endFile();
    error fail(error err);
    error refuse(const std::string& name, const std::string& reason);

    std::filesystem::path folder_;
    state state_ = state::header;
    std::vector<uint8_t> block_;      // the header block being gathered
    std::vector<uint8_t> extension_;  // a PAX or long-name record being gathered
    char extensionType_ = 0;
    std::optional<std::string> nextPath_;  // from a PAX or long-name record
    std::optional<int64_t> nextSize_;
    int zeroBlocks_ = 0;
    int64_t remaining_ = 0;  // data bytes of the current entry still to come
    int64_t padding_ = 0;    // zero bytes after them
    fileHandle file_;        // the file being written; closed while data is skipped
    int64_t fileTime_ = 0;
    std::set<std::string> folders_;  // relative paths of the folders made
    std::vector<std::string> topLevel_;
    std::set<std::string> topSeen_;
    int64_t files_ = 0;
    error failed_;
};

}  // namespace moravine
