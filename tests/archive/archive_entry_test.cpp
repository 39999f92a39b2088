// The name rules of selection archives, as tables: archive names, entry paths, and the
// "modified" times of entries.

#include "src/archive/archive_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moravine::testing {
namespace {

// The result is built in steps: trim, take the last path component, then replace its last
// extension with .tar.
TEST(ArchiveNames, FollowTheNameRules) {
    // Only the last extension is replaced, so "photos.tar.gz" becomes "photos.tar.tar". An
    // extension that is already .tar in any letter case stays as written. ".profile" counts as all
    // extension, which leaves just ".tar". Names with nothing usable left, such as "." or "/", get
    // the default name.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "Moravine-selection.tar"},
        {"   \t ", "Moravine-selection.tar"},
        {".", "Moravine-selection.tar"},
        {"/", "Moravine-selection.tar"},
        {"Holiday", "Holiday.tar"},
        {"  Holiday  ", "Holiday.tar"},
        {"Holiday.zip", "Holiday.tar"},
        {"Holiday.TAR", "Holiday.TAR"},
        {"Holiday.tar", "Holiday.tar"},
        {"photos.tar.gz", "photos.tar.tar"},
        {"trip/day1", "day1.tar"},
        {"trip/day1/", "day1.tar"},
        {".profile", ".tar"},
        {"a.b.c", "a.b.tar"},
        {"Ünïcödé 写真", "Ünïcödé 写真.tar"},
    };
    for (const auto& [wanted, expected] : rows)
        EXPECT_EQ(archiveFileName(wanted), expected) << '"' << wanted << '"';
}

TEST(ArchiveEntryPaths, AreNormalizedOrRefused) {
    // Backslashes count as separators, leading slashes are dropped, and dot segments are resolved
    // inside the path. The last row is seven bytes over the limit as given, but cleaning brings it
    // down to exactly maxArchiveEntryPath, so it passes.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"a.txt", "a.txt"},
        {"/a/b.txt", "a/b.txt"},
        {"///a//b.txt", "a/b.txt"},
        {"a\\b.txt", "a/b.txt"},
        {"\\\\server\\share\\x", "server/share/x"},
        {"a/./b/../c.txt", "a/c.txt"},
        {"  a/b.txt  ", "a/b.txt"},
        {"a/b/", "a/b"},
        {"a/../b", "b"},
        {"photos/été/写真.jpg", "photos/été/写真.jpg"},
        // The length limit counts the cleaned path, in bytes.
        {std::string(maxArchiveEntryPath, 'a'), std::string(maxArchiveEntryPath, 'a')},
        {"/" + std::string(maxArchiveEntryPath - 2, 'a') + "/b/..//c",
         std::string(maxArchiveEntryPath - 2, 'a') + "/c"},
    };
    for (const auto& [path, expected] : accepted) {
        auto got = normalizeArchiveEntry(path);
        ASSERT_TRUE(got) << '"' << path << "\": " << got.err().text();
        EXPECT_EQ(*got, expected) << '"' << path << '"';
    }
    // A path is refused when it cleans to nothing or climbs above its root. "/../a" is refused
    // too, although a rooted path could be cleaned to "/a". The string with a NUL needs its
    // explicit length, or it would end after "a". The "d/" row is one byte over the limit.
    const std::vector<std::string> refused = {
        "",
        "   ",
        ".",
        "./",
        "..",
        "../x",
        "a/../..",
        "a/../../b",
        "/../a",
        "\\..\\x",
        "/",
        "//",
        std::string("a\0b", 3),
        std::string(maxArchiveEntryPath + 1, 'a'),
        "d/" + std::string(maxArchiveEntryPath - 1, 'a'),
        std::string(900000, 'a'),
    };
    for (const auto& path : refused) {
        auto got = normalizeArchiveEntry(path);
        // Both texts are cut to 40 characters because one row is 900000 bytes long. The streamed
        // part is evaluated only on failure, when got does hold a value.
        ASSERT_FALSE(got) << '"' << path.substr(0, 40) << "\" gave \"" << got->substr(0, 40) << '"';
        EXPECT_EQ(got.err().text(), "invalid archive path");
    }
}

TEST(ArchiveEntryTimes, RoundToTheNearestSecond) {
    // Input is in milliseconds and a half rounds up: 1700000000500 gives 1700000001. Negative or
    // malformed text gives 0. The largest signed 64-bit value must still round up correctly, which
    // adding 500 before dividing would break by overflowing.
    const std::vector<std::pair<std::string, int64_t>> rows = {
        {"999", 1},
        {"499", 0},
        {"500", 1},
        {"1500", 2},
        {"1700000000123", 1700000000},
        {"1700000000500", 1700000001},
        {"0", 0},
        {"-1000", 0},
        {"", 0},
        {"12abc", 0},
        {"abc", 0},
        {"+1000", 1},
        {"+-1000", 0},
        {"1e3", 0},
        {"9223372036854775807", 9223372036854776},
        {"9223372036854775808", 0},  // not a signed 64-bit number
    };
    for (const auto& [text, seconds] : rows)
        EXPECT_EQ(archiveModifiedSeconds(text), seconds) << '"' << text << '"';
}

}  // namespace
}  // namespace moravine::testing
