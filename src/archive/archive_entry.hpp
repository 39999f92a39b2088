#pragma once
// The name rules of selection archives: the archive's file name, the path of each file inside
// it, and the modification time the website gives for a file.

#include "src/util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace moravine {

// The name of an archive nobody named.
inline constexpr std::string_view defaultArchiveName = "Moravine-selection.tar";

// The archive's file name from the website's wanted name: surrounding white space removed,
// the last '/'-separated element kept ("" or "." gives defaultArchiveName), and its last
// extension replaced by ".tar" unless it is ".tar" in any letter case already.
std::string archiveFileName(std::string_view wanted);

// The longest path of a file inside an archive, in bytes: the common PATH_MAX, so that any
// receiver can unpack it, while a path of a request header's size (up to a megabyte) cannot
// be kept once per entry.
inline constexpr size_t maxArchiveEntryPath = 4096;

// A file's path inside the archive: trimmed, backslashes as '/', leading '/' removed, then
// cleaned lexically. Error "invalid archive path" for an empty result, ".", "..", a path that
// climbs out with "../", one that holds a NUL, or one longer than maxArchiveEntryPath.
result<std::string> normalizeArchiveEntry(std::string_view path);

// The "modified" query value (milliseconds since the Unix epoch) as whole seconds, rounded to
// the nearest; the epoch itself for a value that is missing, not a base-10 number, or not
// greater than 0.
int64_t archiveModifiedSeconds(std::string_view modified);

}  // namespace moravine
