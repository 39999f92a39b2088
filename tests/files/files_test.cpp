// File helpers of the send and receive commands: path elements, received names, folder
// creation, and the SHA-256 text.

#include "src/files/files.hpp"
#include "src/files/sha256_hasher.hpp"
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace moravine {
namespace {

// The span only points into the text, so the text must outlive its use. A temporary string is fine
// within a single call expression.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The umask can only be read by setting it, so it is swapped for 0 and put straight back. It
// belongs to the whole process: a file created by another thread in between would get wider
// permissions.
mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST(LastPathElement, TakesWhatFollowsTheLastSlash) {
    struct testCase {
        std::string_view in;
        std::string_view want;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"/home/user/report.pdf", "report.pdf"},
        {"docs/", "docs"},
        {"docs///", "docs"},
        {"a/b/c", "c"},
        {"", "."},
        {"/", "/"},
        {"////", "/"},
        {"..", ".."},
        {"a/..", ".."},
        {"../../etc/passwd", "passwd"},
        {"back\\slash", "back\\slash"},
    };
    // Trailing slashes are dropped before the last element is taken, so "docs///" gives "docs". A
    // path of slashes alone gives "/", and an empty one gives ".". Dots are not resolved: "a/.."
    // gives "..". A backslash is an ordinary character here.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(lastPathElement(c.in), c.want);
    }
}

TEST(SystemError, NamesOperationPathAndReasonInLowerCase) {
    // The C library's text begins with a capital, "No such file or directory", so the lower case
    // comes from the helper.
    EXPECT_EQ(systemError("open", "/no/such", ENOENT).text(), "open /no/such: no such file or directory");
    EXPECT_EQ(systemReason(EACCES), "permission denied");
}

TEST(MakeDirectories, CreatesMissingParentsWithTheMode) {
    const std::filesystem::path root = testing::makeTempDir();
    // A fixed mask makes the result independent of the caller's: 0755 & ~022 is still 0755, while
    // a mask of 077 would leave 0700.
    const mode_t old = ::umask(022);
    const auto nested = root / "a" / "b" / "c";
    // These helpers return an error that tests true when something failed, so EXPECT_FALSE means
    // success here and below.
    EXPECT_FALSE(makeDirectories(nested, 0755));
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // Existing folders are fine, with or without a trailing slash.
    EXPECT_FALSE(makeDirectories(nested, 0755));
    EXPECT_FALSE(makeDirectories(nested.string() + "/", 0755));

    std::ofstream(root / "file") << "x";
    // The error names "file", the element that stands in the way, and not the full path that was
    // asked for.
    EXPECT_EQ(makeDirectories(root / "file" / "sub", 0755).text(),
              "mkdir " + (root / "file").string() + ": not a directory");
    std::filesystem::remove_all(root);
}

TEST(FileHandle, ReadsWritesAndReportsErrors) {
    const std::filesystem::path root = testing::makeTempDir();
    auto missing = fileHandle::open(root / "missing", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.err().text(), "open " + (root / "missing").string() + ": no such file or directory");

    auto out = fileHandle::open(root / "f", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(out) << out.err().text();
    EXPECT_FALSE(out->writeAll(bytesOf("hello")));
    EXPECT_FALSE(out->close());
    // Closing twice is allowed: the second call reports no error.
    EXPECT_FALSE(out->close());

    auto in = fileHandle::open(root / "f", O_RDONLY);
    ASSERT_TRUE(in);
    uint8_t buffer[16];
    auto n = in->read(buffer);
    ASSERT_TRUE(n);
    // A read may return less than the buffer holds. Only the first 5 of the 16 bytes are valid,
    // and there is no terminating zero, hence the explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *n), "hello");
    auto end = in->read(buffer);
    ASSERT_TRUE(end);
    // At the end of the file read() succeeds with 0 bytes, so a caller's loop must stop on 0 and
    // not wait for an error.
    EXPECT_EQ(*end, 0u);

    // Reading a folder fails with the system's reason.
    auto folder = fileHandle::open(root, O_RDONLY);
    // Opening a folder read-only succeeds on Linux; the failure comes with the first read.
    ASSERT_TRUE(folder);
    auto failed = folder->read(buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.err().text(), "read " + root.string() + ": is a directory");
    std::filesystem::remove_all(root);
}

TEST(FileHandle, CreateFreshNeverWritesThroughWhatIsPlantedAtTheName) {
    struct {
        std::string name;
        // Puts something at `at`; `victim` is a file outside that must keep its bytes.
        std::function<void(const std::filesystem::path& at, const std::filesystem::path& victim)> plant;
    } cases[] = {
        {"nothing there", [](const auto&, const auto&) {}},
        {"an old file", [](const auto& at, const auto&) { std::ofstream(at) << "stale part"; }},
        {"a hard link",
         [](const auto& at, const auto& victim) { std::filesystem::create_hard_link(victim, at); }},
        {"a symbolic link",
         [](const auto& at, const auto& victim) { std::filesystem::create_symlink(victim, at); }},
        {"a dangling symbolic link",
         [](const auto& at, const auto& victim) {
             // The target doesn't exist, so a plain open with O_CREAT would follow the link and
             // create a file outside the intended name.
             std::filesystem::create_symlink(victim.string() + "-none", at);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path root = testing::makeTempDir();
        const auto victim = root / "victim";
        const auto at = root / "name.part";
        std::ofstream(victim) << "keep me";
        c.plant(at, victim);

        // Whatever was planted must be replaced by a new file. Truncating in place wouldn't do:
        // through a hard or symbolic link it would wipe the victim.
        auto created = fileHandle::createFresh(at, 0640);
        ASSERT_TRUE(created) << created.err().text();
        EXPECT_FALSE(created->writeAll(bytesOf("new bytes")));
        EXPECT_FALSE(created->close());

        struct stat info {};
        // lstat looks at the name itself. With stat, a symbolic link left in place would pass as
        // the regular file it points to.
        ASSERT_EQ(::lstat(at.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // A count of 1 shows that the new file no longer shares its data with the victim, as a
        // kept hard link would.
        EXPECT_EQ(info.st_nlink, 1u);
        // The requested mode is still cut by the umask: 022 leaves 0640 as it is, 077 turns it
        // into 0600.
        EXPECT_EQ(info.st_mode & 0777, 0640u & ~currentUmask());
        std::ifstream victimIn(victim), createdIn(at);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victimIn), {}), "keep me");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(createdIn), {}), "new bytes");
        std::filesystem::remove_all(root);
    }
}

TEST(FileHandle, CreateFreshRefusesAFolderInTheWay) {
    const std::filesystem::path root = testing::makeTempDir();
    std::filesystem::create_directory(root / "name.part");
    auto created = fileHandle::createFresh(root / "name.part", 0600);
    ASSERT_FALSE(created);
    // The operation named is "remove" because createFresh() clears the name before creating the
    // file, and a folder can't be removed that way.
    EXPECT_EQ(created.err().text(), "remove " + (root / "name.part").string() + ": is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(root / "name.part"));
    std::filesystem::remove_all(root);
}

TEST(Sha256Hasher, KnownAnswersWholeAndInPieces) {
    // FIPS 180-2 examples.
    struct testCase {
        std::string input;
        std::string_view want;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Keeps the trace short, as one of the inputs is a million characters long.
        SCOPED_TRACE(c.input.substr(0, 16));
        sha256Hasher whole;
        whole.update(bytesOf(c.input));
        EXPECT_EQ(whole.hexDigest(), c.want);
        // SHA-256 works in blocks of 64 bytes, so splits at 63 and 64 leave the first block one
        // byte short or exactly full, and the half splits the million bytes at 500000, deep in the
        // input.
        for (size_t split : {size_t{1}, size_t{63}, size_t{64}, c.input.size() / 2}) {
            // Short inputs skip splits beyond their end: "abc" runs only with 1, twice, since 3 /
            // 2 is also 1. The empty input keeps only its half, 0, which makes two empty updates.
            if (split > c.input.size()) continue;
            sha256Hasher pieces;
            pieces.update(bytesOf(std::string_view(c.input).substr(0, split)));
            pieces.update(bytesOf(std::string_view(c.input).substr(split)));
            EXPECT_EQ(pieces.hexDigest(), c.want) << "split at " << split;
        }
    }
}

}  // namespace
}  // namespace moravine
