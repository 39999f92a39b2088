// Unpacking a stranger's tar stream as it arrives: what our writer and GNU tar make comes out
// as the same files and folders, whatever pieces the bytes arrive in; entries that would leave
// the folder or are not plain files or folders are refused. The gzip layer in front decodes
// pieces the same way and notices a cut stream.

#include "src/archive/tar_extractor.hpp"
#include "src/archive/gzip_inflate_writer.hpp"
#include "src/archive/parallel_gzip_writer.hpp"
#include "src/archive/tar_writer.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tar_bytes.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

// One entry to pack. A folder carries no bytes, and `folder` defaults to false so that file rows
// can leave it out.
struct entryCase {
    std::string name;
    std::string bytes;
    bool folder = false;
};

std::string toString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Packs the entries in the order given and closes the tar before reading the result. The checks
// are EXPECT because gtest's ASSERT macros work only in functions returning void.
std::string ourArchive(const std::vector<entryCase>& entries) {
    recordingWriter out;
    tarWriter tar(out);
    for (const auto& e : entries) {
        // Every entry gets the same time, 1600000000, which the unpacking test reads back from
        // notes.txt.
        EXPECT_FALSE(
            tar.writeHeader({e.name, static_cast<int64_t>(e.bytes.size()), 1600000000, 0644, e.folder}));
        // Folders and empty files are a header alone, with no data to write.
        if (!e.bytes.empty()) {
            EXPECT_FALSE(tar.write({reinterpret_cast<const uint8_t*>(e.bytes.data()), e.bytes.size()}).err);
        }
    }
    EXPECT_FALSE(tar.close());
    return toString(out.bytes());
}

// Feeds `bytes` in pieces of `piece` bytes; the first error, or finish()'s.
error feed(byteWriter& writer, const std::string& bytes, size_t piece) {
    // The last piece may be shorter: 2000 bytes in pieces of 300 make six full writes and one of
    // 200. `piece` must not be 0, or `at` would never advance.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        if (auto r = writer.write({reinterpret_cast<const uint8_t*>(bytes.data()) + at, n}); r.err)
            return r.err;
    }
    // No error here means only that each write was accepted. Whether the stream was complete is a
    // separate question, which callers settle by calling finish() themselves.
    return {};
}

// Every file (with its bytes) and folder under `root`, by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // The markers let one map compare folders and files alike, and a file that can't be read
        // shows up as a mismatch instead of an exception.
        out[rel] = e.is_directory() ? "<folder>" : readFile(e.path()).value_or("<unreadable>");
    }
    return out;
}

// album/été has no entry of its own, so the extractor has to create it for the photo inside. The
// photo's name is over 100 bytes and not ASCII, and its 70000 bytes end partway through a 512-byte
// block, so padding must be dropped.
const std::vector<entryCase> sample = {
    {"album", "", true},
    {"album/été/Ünïcödé 写真 " + std::string(120, 'l') + ".jpg", randomBytes(70000, 1)},
    {"album/empty.txt", ""},
    {"album/nothing-inside", "", true},
    {"notes.txt", "hello\n"},
};

TEST(TarExtractor, UnpacksOurArchivesWhateverThePieces) {
    const std::string archive = ourArchive(sample);
    // One byte at a time splits every header field, 7 and 4099 drift across block borders, 512
    // matches the blocks exactly, and the last size delivers everything in a single write.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{512}, size_t{4096 + 3}, archive.size()}) {
        scratchDir dir;
        tarExtractor tar(dir.path());
        ASSERT_FALSE(feed(tar, archive, piece)) << piece;
        ASSERT_FALSE(tar.finish());
        EXPECT_EQ(tar.topLevel(), (std::vector<std::string>{"album", "notes.txt"}));
        EXPECT_EQ(tar.files(), 3);
        auto got = tree(dir.path());
        // Five entries plus the implied folder album/été make six. This must run before the loop
        // below: operator[] adds missing names as empty strings, so a lost album/empty.txt would
        // otherwise look right.
        EXPECT_EQ(got.size(), 6u);
        for (const auto& e : sample) EXPECT_EQ(got[e.name], e.folder ? "<folder>" : e.bytes) << e.name;
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / "notes.txt").c_str(), &st), 0);
        // The time has to be the archived one, not the moment of unpacking.
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    }
}

TEST(TarExtractor, UnpacksWhatGnuTarMakes) {
    // The ustar row needs a short name: that format splits a path only at a slash and gives the
    // last element at most 100 bytes, so a 124-byte file name can't be stored.
    for (const char* format : {"gnu", "pax", "ustar"}) {
        scratchDir src, dst;
        fs::create_directories(src.path() / "top" / "sub");
        writeFile(src.path() / "top" / "sub" / "data.bin", randomBytes(3000, 2));
        // 120 bytes: GNU's format carries it in a long-name record, PAX in a path record.
        const std::string longName =
            std::string(format) == "ustar" ? "short.txt" : std::string(120, 'n') + ".txt";
        writeFile(src.path() / "top" / longName, "x");
        // a.tar is created beside `top`, not inside it, so tar doesn't pack its own output.
        auto r = runProcess({"tar", "--format", format, "-C", src.path().string(), "-cf",
                             (src.path() / "a.tar").string(), "top"},
                            std::chrono::seconds(30), src.path().string());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        tarExtractor tar(dst.path());
        // Pieces of 1000 bytes don't line up with 512-byte blocks, so headers and data arrive
        // split here too.
        ASSERT_FALSE(feed(tar, readFile(src.path() / "a.tar").value(), 1000)) << format;
        ASSERT_FALSE(tar.finish());
        EXPECT_EQ(readFile(dst.path() / "top" / "sub" / "data.bin"), randomBytes(3000, 2)) << format;
        EXPECT_EQ(readFile(dst.path() / "top" / longName), "x") << format;
    }
}

TEST(TarExtractor, RefusesEntriesThatLeaveTheFolderOrAreNotFilesOrFolders) {
    // `what` only labels failures; `expected` is the whole error text, so a refusal for the wrong
    // reason fails as well.
    struct refusal {
        const char* what;
        std::string archive;
        std::string expected;
    };
    const std::vector<refusal> table = {
        {"climbing", tarFile("ok.txt", "a") + tarFile("../escaped.txt", "b") + tarEnd(),
         "archive entry refused: ../escaped.txt (path climbs with ..)"},
        {"climbing inside", tarFile("a/../../escaped.txt", "b") + tarEnd(),
         "archive entry refused: a/../../escaped.txt (path climbs with ..)"},
        {"absolute", tarFile("/tmp/escaped.txt", "b") + tarEnd(),
         "archive entry refused: /tmp/escaped.txt (absolute path)"},
        {"link then a file through it",
         tarHeader("link", '2', 0, "/tmp") + tarFile("link/escaped.txt", "b") + tarEnd(),
         "archive entry refused: link (symbolic link)"},
        {"hard link", tarHeader("hard", '1', 0, "/etc/passwd") + tarEnd(),
         "archive entry refused: hard (hard link)"},
        {"device", tarHeader("null", '3', 0) + tarEnd(), "archive entry refused: null (character device)"},
        {"block device", tarHeader("disk", '4', 0) + tarEnd(), "archive entry refused: disk (block device)"},
        {"pipe", tarHeader("fifo", '6', 0) + tarEnd(), "archive entry refused: fifo (pipe)"},
        {"through a file", tarFile("plain", "a") + tarFile("plain/inside.txt", "b") + tarEnd(),
         "archive entry refused: plain/inside.txt (a path element is not a folder)"},
        {"bad checksum",
         [] {
             std::string h = tarFile("x.txt", "a");
             // The checksum was computed with 'x' as the first byte of the name. Changing it to
             // 'y' raises the real sum by one, so the stored value no longer matches.
             h[0] = 'y';
             return h;
         }(),
         "tar: invalid header"},
    };
    for (const auto& c : table) {
        scratchDir dir;
        // The extractor gets a folder one level down, so an entry that climbs out with .. would
        // land in the scratch folder, where the checks below can see it.
        const fs::path into = dir.path() / "staging";
        fs::create_directories(into);
        tarExtractor tar(into);
        error err = feed(tar, c.archive, 100);
        // The refusal may come from a write or only at the end; either counts, but finish() is
        // asked only if every write passed.
        if (!err) err = tar.finish();
        ASSERT_TRUE(err) << c.what;
        EXPECT_EQ(err.text(), c.expected) << c.what;
        // Nothing was written outside the folder it was given.
        EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt")) << c.what;
        // Both the absolute path and the file behind the link to /tmp would end up here. A file of
        // this name already on the machine makes the test fail.
        EXPECT_FALSE(fs::exists("/tmp/escaped.txt")) << c.what;
        for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path(), into) << c.what;
        // symlink_status() looks at the entry itself, so a link is noticed even if its target is
        // missing.
        for (const auto& e : fs::recursive_directory_iterator(into))
            EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << c.what;
    }
}

TEST(TarExtractor, AStreamThatEndsInsideAnEntryFails) {
    const std::string archive = ourArchive(sample);
    scratchDir dir;
    tarExtractor tar(dir.path());
    // The photo alone is 70000 bytes, so 2000 bytes stop far short of the end. What has arrived is
    // a valid beginning, so the writes succeed and only finish() can tell that more was due.
    ASSERT_FALSE(feed(tar, archive.substr(0, 2000), 300));
    EXPECT_EQ(tar.finish().text(), "tar: archive ends inside an entry");
}

TEST(GzipInflateWriter, DecodesInPiecesAndNoticesACutStream) {
    // The 3 MiB of random bytes hardly shrink, so the compressed stream spans many pieces; the 1
    // MiB run of one letter shrinks to very little, so a small piece must yield far more output
    // than it holds.
    const std::string plain = randomBytes(3 << 20, 5) + std::string(1 << 20, 'z');
    recordingWriter compressed;
    {
        auto gz = newPackageGzipWriter(compressed);
        ASSERT_TRUE(gz);
        ASSERT_FALSE((*gz)->write({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}).err);
        ASSERT_FALSE((*gz)->close());
    }
    const std::string gz = toString(compressed.bytes());
    for (size_t piece : {size_t{1000}, size_t{65536}, gz.size()}) {
        recordingWriter out;
        gzipInflateWriter inflate(out);
        ASSERT_FALSE(feed(inflate, gz, piece));
        ASSERT_FALSE(inflate.finish());
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
        EXPECT_TRUE(toString(out.bytes()) == plain) << piece;
    }
    // Two members decode as one stream, as gzip -d does.
    {
        recordingWriter out;
        gzipInflateWriter inflate(out);
        // The border between the members may fall inside a piece, so the rest of that piece has to
        // go on to the next member.
        ASSERT_FALSE(feed(inflate, gz + gz, 70000));
        ASSERT_FALSE(inflate.finish());
        EXPECT_TRUE(toString(out.bytes()) == plain + plain);
    }
    recordingWriter out;
    gzipInflateWriter inflate(out);
    // A gzip stream ends with 8 bytes, a CRC and a length of 4 each. Cutting 5 leaves all the
    // compressed data but only 3 bytes of the CRC, so the cut must be noticed although the whole
    // text could be decoded.
    ASSERT_FALSE(feed(inflate, gz.substr(0, gz.size() - 5), 4096));
    EXPECT_EQ(inflate.finish().text(), "gzip: unexpected end of data");

    recordingWriter garbageOut;
    gzipInflateWriter garbage(garbageOut);
    // All 23 bytes go in one write, and they don't start with gzip's magic bytes, so the error
    // comes from the write without calling finish().
    EXPECT_TRUE(feed(garbage, "this is not gzip at all", 100));
}

}  // namespace
}  // namespace moravine::testing
