/*
 * Turns text supplied by the website into values fit for a tar archive. Names and paths are
 * trimmed and then reduced by plain text rules, without looking at the disk. A path that cannot be
 * made relative and contained is an error, whereas an unusable archive name or time falls back to
 * a default.
 */
#include "src/archive/archive_entry.hpp"

#include "src/files/files.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace moravine {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // std::tolower is undefined for negative values, so bytes above 127 go through unsigned char
    // first.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Lexical cleaning of a relative path: repeated '/' collapsed, "." dropped, ".." resolved
// against the element before it (kept when there is none), a trailing '/' dropped; "" for
// nothing left.
std::string cleanRelative(std::string_view path) {
    std::vector<std::string_view> kept;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view element = path.substr(start, slash - start);
        start = slash + 1;
        if (element.empty() || element == ".") continue;
        // "a/./b/../c" becomes "a/c". In "a/../../b" the second ".." has nothing left to remove
        // and is kept, giving "../b", which normalizeArchiveEntry then refuses.
        if (element == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
            continue;
        }
        kept.push_back(element);
    }
    std::string out;
    for (std::string_view element : kept) {
        if (!out.empty()) out.push_back('/');
        out.append(element);
    }
    return out;
}

}  // namespace

std::string archiveFileName(std::string_view wanted) {
    std::string name = lastPathElement(trimSpace(wanted));
    // lastPathElement gives "/" for a name of slashes only: nothing was named.
    if (name.empty() || name == "." || name == "/") name = std::string(defaultArchiveName);
    const size_t dot = name.rfind('.');
    const std::string_view extension =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    // "photos.zip" becomes "photos.tar" and "notes" becomes "notes.tar", while "x.TAR" stays as it
    // is. Only the last extension is replaced, so "a.tar.gz" gives "a.tar.tar".
    if (!equalsIgnoringCase(extension, ".tar")) {
        name.resize(name.size() - extension.size());
        name += ".tar";
    }
    return name;
}

result<std::string> normalizeArchiveEntry(std::string_view path) {
    std::string text(trimSpace(path));
    // Done before cleaning, so that ".." between backslashes is resolved or refused like any
    // other.
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string_view rest = text;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string cleaned = cleanRelative(rest);
    if (cleaned.empty()) cleaned = ".";
    // Cleaning leaves ".." only at the front, so testing the start is enough; a name such as
    // "..data" still passes.
    if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") ||
        cleaned.find('\0') != std::string::npos || cleaned.size() > maxArchiveEntryPath)
        return error("invalid archive path");
    return cleaned;
}

int64_t archiveModifiedSeconds(std::string_view modified) {
    // A sign is allowed, as in the upload offsets; "-" leads to a value below 1 anyway.
    if (modified.size() > 1 && modified.front() == '+' && modified[1] != '-' && modified[1] != '+')
        modified.remove_prefix(1);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(modified.data(), modified.data() + modified.size(), ms, 10);
    // Trailing characters and values beyond 64 bits also end up as 0.
    if (modified.empty() || ec != std::errc() || end != modified.data() + modified.size() || ms <= 0)
        return 0;
    // Written without ms + 500, which could overflow.
    return ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
}

}  // namespace moravine
