#pragma once
// The name a received file is stored under. The sender chooses the name, so it is treated as
// a stranger's input: only its last path element is kept, a leading "." is dropped (a stranger
// must not plant a hidden file such as .bashrc or .profile), and a file that already exists
// is never replaced: the received one takes the first free name "name (1).ext",
// "name (2).ext", ..., as browsers do for downloads.

#include "src/files/files.hpp"
#include "src/util/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace moravine {

// From the name the sender offered: its last path element without leading dots, or
// "received.bin" when that leaves nothing, or when the element is "/" or holds control
// characters. The result never holds a "/", so joined to a folder it stays inside it.
std::string receivedFileName(std::string_view offered);

// `name` with " (n)" before its extension: "report (2).pdf", "notes (1)", and
// "backup (1).tar.gz" for the double extensions of tar archives. `n` 0 gives `name`.
std::string numberedName(const std::string& name, int n);

// The most numbered names tried before giving up on a folder.
inline constexpr int maxNumberedNames = 1000;

// A name claimed in a folder: an empty file made there with O_EXCL, so no existing file,
// link or folder is ever opened, and a name someone takes at the same moment is not ours.
// The part file later replaces it by rename. Unless kept, the placeholder is removed when the
// object goes, provided it is still the file we made.
class claimedName {
public:
    // The first free name of `numberedName(name, 0..)` in `folder`. Errors: "open PATH: ..."
    // for a failure other than a taken name; "no free name for NAME in FOLDER" after
    // maxNumberedNames taken ones.
    static result<claimedName> claim(const std::filesystem::path& folder, const std::string& name);

    claimedName(claimedName&& other) noexcept;
    claimedName& operator=(claimedName&&) = delete;
    claimedName(const claimedName&) = delete;
    ~claimedName();

    const std::filesystem::path& path() const { return path_; }
    // Whether the name differs from the one asked for (that one was taken).
    bool renumbered() const { return renumbered_; }
    // The placeholder now holds the received file: leave it.
    void keep() { kept_ = true; }

private:
    claimedName(std::filesystem::path path, bool renumbered, fileHandle placeholder)
        : path_(std::move(path)), renumbered_(renumbered), placeholder_(std::move(placeholder)) {}

    std::filesystem::path path_;
    bool renumbered_ = false;
    fileHandle placeholder_;
    bool kept_ = false;
};

}  // namespace moravine
