// The tar stream as the archive tools read it: GNU tar and bsdtar extract what the writer
// produced into exactly the files given, in order, with their times and modes; names that do
// not fit ustar and sizes past 8 GiB travel in PAX records.

#include "src/archive/tar_writer.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/process.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

// A file to pack and what must come back out of it; `mtime` is in seconds since the epoch.
struct fileCase {
    std::string name;
    std::string bytes;
    int64_t mtime;
};

// The sizes probe the padding: 0 and 512 bytes need none, while 513 needs 511 zeros. The deep path
// has to use PAX because the part before its last slash is 406 bytes and ustar's prefix field
// holds 155.
std::vector<fileCase> sampleFiles() {
    return {
        {"plain.txt", "hello\n", 1700000000},
        {"empty", "", 0},
        {"exact/" + std::string(94, 'n'), randomBytes(512, 1), 1},  // 100 bytes: the name field exactly
        {std::string(120, 'p') + "/" + std::string(90, 'q'), randomBytes(513, 2), 86400},  // prefix and name
        {"deep/" + std::string(200, 'x') + "/" + std::string(200, 'y') + "/file.bin", randomBytes(1000, 3),
         42},                                                                    // PAX path
        {"photos/été/Ünïcödé 写真.jpg", randomBytes(4096 + 17, 4), 1234567890},  // PAX, not ASCII
    };
}

std::string buildArchive(const std::vector<fileCase>& files) {
    recordingWriter out;
    tarWriter tar(out);
    for (const auto& f : files) {
        EXPECT_FALSE(tar.writeHeader({f.name, static_cast<int64_t>(f.bytes.size()), f.mtime}));
        // In two pieces: the padding must follow the last byte, whatever the pieces.
        const size_t half = f.bytes.size() / 2;
        const auto* data = reinterpret_cast<const uint8_t*>(f.bytes.data());
        if (half > 0) {
            EXPECT_FALSE(tar.write({data, half}).err);
        }
        if (f.bytes.size() > half) {
            EXPECT_FALSE(tar.write({data + half, f.bytes.size() - half}).err);
        }
        // Checked before the next header or close(), so the padding must already be out once the
        // entry's last byte is written.
        EXPECT_EQ(out.bytes().size() % tarBlockSize, 0u) << f.name;
    }
    EXPECT_FALSE(tar.close());
    auto bytes = out.bytes();
    return std::string(bytes.begin(), bytes.end());
}

// A final newline doesn't add an empty line: "a\nb\n" gives a and b. Text after the last newline
// still counts as a line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The parameter is the name of the tool to run, so both must be installed.
class TarTools : public ::testing::TestWithParam<std::string> {};

TEST_P(TarTools, ExtractExactlyTheFilesInOrder) {
    scratchDir dir;
    const auto files = sampleFiles();
    writeFile(dir.path() / "a.tar", buildArchive(files));
    const std::string tool = GetParam();

    processResult listed = runProcess({tool, "-tf", dir / "a.tar"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::vector<std::string> expectedNames;
    for (const auto& f : files) expectedNames.push_back(f.name);
    EXPECT_EQ(lines(listed.out), expectedNames);

    // -C needs a folder that already exists.
    std::filesystem::create_directory(dir.path() / "out");
    processResult extracted = runProcess({tool, "-xf", dir / "a.tar", "-C", dir / "out"});
    ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
    for (const auto& f : files) {
        const auto path = dir.path() / "out" / f.name;
        EXPECT_EQ(readFile(path), f.bytes) << f.name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << f.name;
        EXPECT_EQ(st.st_mtime, f.mtime) << f.name;
        // buildArchive() gives no mode, so 0600 is the writer's default.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f.name;
    }

    // Numeric owner and group 0, no names.
    processResult verbose = runProcess({tool, "-tvf", dir / "a.tar", "--numeric-owner"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    for (const auto& line : lines(verbose.out)) {
        // The tools lay out owner and group differently, as 0/0 or in columns separated by spaces,
        // and the pattern accepts both.
        EXPECT_TRUE(std::regex_search(line, std::regex("^-rw------- +0[/ ]+0 "))) << line;
    }
}

// Each tool runs the whole test, so an archive that only one of them tolerates still fails.
INSTANTIATE_TEST_SUITE_P(GnuAndBsd, TarTools, ::testing::Values("tar", "bsdtar"));

// The record "LEN size=N\n": LEN counts the whole record.
bool hasPaxRecord(const std::string& block, const std::string& keyValue) {
    const std::string tail = " " + keyValue + "\n";
    size_t at = block.find(tail);
    if (at == std::string::npos) return false;
    // Walks back over the digits of LEN. When another record comes first, its closing newline
    // stops the walk.
    size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(block[start - 1]))) --start;
    // LEN includes its own digits: in "19 size=8589934592\n" the tail from the space on is 17
    // bytes, and the two digits make 19.
    return std::stoul(block.substr(start, at - start)) == at - start + tail.size();
}

TEST(TarHeaders, LargeSizesAndLateTimesGoIntoPaxRecords) {
    struct row {
        int64_t size;
        int64_t mtime;
        std::vector<std::string> records;
    };
    // A ustar number field holds 11 octal digits, at most 8^11 - 1 = 8589934591. That is one less
    // than this value, so the first row is the largest size that still fits.
    const int64_t eightGiB = int64_t{1} << 33;
    const std::vector<row> rows = {
        {eightGiB - 1, 0, {}},
        {eightGiB, 0, {"size=8589934592"}},
        {0, eightGiB, {"mtime=8589934592"}},
        {eightGiB + 5, eightGiB + 7, {"size=8589934597", "mtime=8589934599"}},
    };
    for (const auto& r : rows) {
        // Asking for the header blocks alone tests huge sizes without writing any file data.
        auto blocks = tarHeaderBlocks({"big.bin", r.size, r.mtime});
        ASSERT_TRUE(blocks);
        const std::string text(blocks->begin(), blocks->end());
        if (r.records.empty()) {
            EXPECT_EQ(text.size(), tarBlockSize) << r.size;
            continue;
        }
        // An extended header, one block with its records, then the file's own header. Even both
        // records together take just 39 bytes.
        ASSERT_EQ(text.size(), 3 * tarBlockSize) << r.size;
        // Offset 156 is the type flag: 'x' marks a PAX header for the next entry, '0' a regular
        // file.
        EXPECT_EQ(text[156], 'x');
        EXPECT_EQ(text[tarBlockSize * 2 + 156], '0');
        for (const auto& record : r.records)
            EXPECT_TRUE(hasPaxRecord(text.substr(512, 512), record)) << record;
    }
}

TEST(TarHeaders, BsdtarReadsAnEightGiBHeader) {
    // Only the header goes to the tool: listing reads the header and stops at the missing data.
    scratchDir dir;
    auto blocks = tarHeaderBlocks({"big.bin", (int64_t{1} << 33) + 1, 5});
    ASSERT_TRUE(blocks);
    writeFile(dir.path() / "h.tar", std::string(blocks->begin(), blocks->end()));
    processResult listed = runProcess({"bsdtar", "-tvf", dir / "h.tar"});
    // The exit status isn't checked, since the file's data is absent; the size 2^33 + 1 in the
    // listing shows that the PAX record was read.
    EXPECT_NE(listed.out.find("8589934593"), std::string::npos) << listed.out << listed.err;
}

TEST(TarWriter, RefusesWhatDoesNotFitTheEntry) {
    recordingWriter out;
    tarWriter tar(out);
    ASSERT_FALSE(tar.writeHeader({"a", 3, 0}));
    const uint8_t four[4] = {1, 2, 3, 4};
    // The entry expects 3 bytes, so 4 are refused. The refused write must not use up any of them,
    // or the 2 bytes that follow wouldn't fit.
    EXPECT_TRUE(tar.write(four).err);
    EXPECT_FALSE(tar.write({four, 2}).err);
    EXPECT_TRUE(tar.writeHeader({"b", 0, 0})) << "the previous entry still expects a byte";
    // One byte is still owed, so the archive can't be closed either.
    EXPECT_TRUE(tar.close());
    EXPECT_TRUE(tarHeaderBlocks({"", 0, 0}).err());
    EXPECT_TRUE(tarHeaderBlocks({"x", -1, 0}).err());
}

}  // namespace
}  // namespace moravine::testing
