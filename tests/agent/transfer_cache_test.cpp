/*
 * Runs the calls that count, clear and expire the transfer cache, and the one that picks the data
 * folder, against the real file system and environment. A cache test starts from a fresh temporary
 * root, fills the folders below it, makes its calls and then looks at what is left on disk. Files
 * placed beside the uploads and archives folders act as bystanders that must outlive clearing and
 * expiry. Clearing and expiry return an error that is true on failure, while statistics and the
 * data folder are results that are true on success, so their assertions read in opposite
 * directions.
 */
#include "src/agent/transfer_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moravine {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Gives each test its own root and removes it afterwards. An ASSERT inside a helper returns from
// that helper alone, so a failed helper marks the test as failed while the test body carries on.
class TransferCache : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root_ can
        // take the name only after the call.
        std::string pattern = (fs::temp_directory_path() / "moravine-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static void writeFile(const fs::path& path, size_t size) {
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement. A
        // write still pending after setModified would move the file's time forward again.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        ASSERT_TRUE(fs::exists(path));
    }

    // Sets access and modification time to the same moment, split into whole seconds and the rest:
    // 1.5 seconds after the epoch become tv_sec 1 and tv_nsec 500000000. The no-follow flag
    // changes a link itself, so a dangling link works here too.
    static void setModified(const fs::path& path, system_clock::time_point when) {
        auto since = when.time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        struct timespec times[2];
        times[0].tv_sec = seconds.count();
        times[0].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // Reads the entry itself rather than a link's target, and masks off the file type bits so that
    // the result compares directly with values such as 0700.
    static mode_t modeOf(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    // The files that live beside the cache and must survive every operation.
    void writeDataFolderFiles() {
        writeFile(root_ / "device.key", 68);
        writeFile(root_ / "agent.log", 10);
        writeFile(root_ / "agent-error.log", 20);
        writeFile(root_ / "other" / "file", 30);
    }
    void expectDataFolderFilesKept() {
        for (const char* name : {"device.key", "agent.log", "agent-error.log", "other/file"}) {
            EXPECT_TRUE(fs::exists(root_ / name)) << name;
        }
    }

    fs::path root_;
};

TEST_F(TransferCache, EmptyDataFolder) {
    writeDataFolderFiles();
    auto stats = transferCacheStats(root_);
    ASSERT_TRUE(stats) << stats.err().text();
    EXPECT_EQ(stats->files, 0);
    EXPECT_EQ(stats->bytes, 0);

    // This has to run before clearing, because clearing creates the uploads folder whose absence
    // is checked here.
    EXPECT_FALSE(cleanupExpiredTransferCache(root_, std::chrono::minutes(30)));
    EXPECT_FALSE(fs::exists(root_ / "uploads"));

    ASSERT_FALSE(clearTransferCache(root_));
    for (const char* name : {"uploads", "archives"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_directory(root_ / name));
        EXPECT_TRUE(fs::is_empty(root_ / name));
        EXPECT_EQ(modeOf(root_ / name), 0700u);
    }
    expectDataFolderFilesKept();
}

TEST_F(TransferCache, StatisticsCountFilesAtAnyDepthButNotFolders) {
    writeDataFolderFiles();
    writeFile(root_ / "uploads" / "123456.wire", 100);
    writeFile(root_ / "uploads" / "nested" / "a", 7);
    writeFile(root_ / "uploads" / "nested" / "b", 0);
    writeFile(root_ / "archives" / "0123456789abcdef0123456789abcdef.wire", 1000);
    fs::create_directories(root_ / "archives" / "empty" / "deeper");
    // A link counts with its own size (the length of its target), never the target's size.
    fs::create_symlink(root_ / "device.key", root_ / "archives" / "link");
    const auto linkSize = static_cast<int64_t>((root_ / "device.key").string().size());

    auto stats = transferCacheStats(root_);
    ASSERT_TRUE(stats) << stats.err().text();
    // 123456.wire, a, the empty b, the archive and the link make five; nested, empty and deeper
    // are folders and add nothing to either figure.
    EXPECT_EQ(stats->files, 5);
    EXPECT_EQ(stats->bytes, 100 + 7 + 0 + 1000 + linkSize);
}

TEST_F(TransferCache, ClearDeletesEverythingInsideTheCacheOnly) {
    writeDataFolderFiles();
    writeFile(root_ / "uploads" / "111111.wire", 10);
    writeFile(root_ / "uploads" / "folder" / "one", 1);
    writeFile(root_ / "uploads" / "folder" / "two", 2);
    writeFile(root_ / "archives" / "x.wire", 3);
    // Following this link while deleting would take other/file along, which the check on the
    // bystanders would notice.
    fs::create_symlink(root_ / "other", root_ / "archives" / "link-to-folder");
    // Differs from the 0700 that clearing gives a folder it creates, so a folder deleted and made
    // anew would show up in the mode check.
    ASSERT_EQ(::chmod((root_ / "uploads").c_str(), 0755), 0);

    ASSERT_FALSE(clearTransferCache(root_));
    EXPECT_TRUE(fs::is_empty(root_ / "uploads"));
    EXPECT_TRUE(fs::is_empty(root_ / "archives"));
    // An existing folder keeps its mode; the link went, not what it pointed to.
    EXPECT_EQ(modeOf(root_ / "uploads"), 0755u);
    expectDataFolderFilesKept();
    auto stats = transferCacheStats(root_);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->files, 0);
}

TEST_F(TransferCache, ListingErrorsAreReported) {
    // A cache folder name taken by a plain file cannot be listed.
    writeFile(root_ / "uploads", 5);
    writeFile(root_ / "archives" / "kept.wire", 5);
    auto err = clearTransferCache(root_);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("uploads"), std::string::npos) << err.text();
    EXPECT_TRUE(fs::exists(root_ / "archives" / "kept.wire"));  // stopped before the second folder

    err = cleanupExpiredTransferCache(root_, std::chrono::minutes(30));
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("uploads"), std::string::npos) << err.text();

    // Statistics treat it as one file, like any entry that is not a folder.
    auto stats = transferCacheStats(root_);
    ASSERT_TRUE(stats) << stats.err().text();
    // Neither failed call removed anything, so both 5-byte files are still counted: 2 files, 10
    // bytes.
    EXPECT_EQ(stats->files, 2);
    EXPECT_EQ(stats->bytes, 10);
}

TEST_F(TransferCache, StatisticsStopAtAnErrorOtherThanMissing) {
    writeFile(root_ / "uploads" / "a.wire", 5);
    // A tree deeper than the longest path the system accepts: looking at its bottom fails
    // with "file name too long", which is not a vanished entry.
    std::string component(200, 'd');
    fs::create_directories(root_ / "archives");
    int fd = ::open((root_ / "archives").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Each level adds 201 characters including the slash, so 25 levels come to 5025, more than the
    // 4096 Linux accepts in a path. Working relative to an open descriptor is what makes the lower
    // folders reachable, since their full paths would be refused.
    for (int depth = 0; depth < 25; ++depth) {
        ASSERT_EQ(::mkdirat(fd, component.c_str(), 0700), 0);
        int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);

    auto stats = transferCacheStats(root_);
    ASSERT_FALSE(stats);
    EXPECT_NE(stats.err().text().find("file name too long"), std::string::npos) << stats.err().text();

    // Deletion works folder by folder, so clearing copes with the deep tree.
    auto err = clearTransferCache(root_);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(fs::is_empty(root_ / "archives"));
    EXPECT_TRUE(fs::is_empty(root_ / "uploads"));
}

TEST_F(TransferCache, ExpiryJudgesEachTopEntryByItsOwnTime) {
    const auto cutoff = system_clock::now() - std::chrono::minutes(30);
    // One microsecond is enough to expire an entry while one exactly at the cutoff stays, so the
    // comparison is strict and must keep fractions of a second.
    const auto older = cutoff - std::chrono::microseconds(1);
    const auto newer = cutoff + std::chrono::seconds(5);
    struct {
        std::string name;
        fs::path path;    // created as a file below this path's parent folders
        fs::path judged;  // the entry directly inside the cache folder whose time is set
        system_clock::time_point time;
        bool kept;
    } cases[] = {
        {"exactly at the cutoff", "uploads/at.wire", "uploads/at.wire", cutoff, true},
        {"a moment older", "uploads/older.wire", "uploads/older.wire", older, false},
        {"newer", "archives/newer.wire", "archives/newer.wire", newer, true},
        {"old archive", "archives/old.wire", "archives/old.wire", cutoff - std::chrono::hours(5), false},
        {"old folder with a new file", "uploads/oldfolder/new", "uploads/oldfolder", older, false},
        {"new folder with an old file", "uploads/newfolder/old", "uploads/newfolder", newer, true},
    };
    // These files are all created before their times are set, because creating a file inside a
    // folder updates that folder's own modification time and would undo the age given to
    // oldfolder.
    for (const auto& c : cases) {
        writeFile(root_ / c.path, 3);
    }
    // Files inside folders get the opposite age, to show that only the top entry counts.
    setModified(root_ / "uploads/oldfolder/new", newer);
    setModified(root_ / "uploads/newfolder/old", older);
    for (const auto& c : cases) {
        setModified(root_ / c.judged, c.time);
    }
    // Dangling links are judged by the link's own time, without following it.
    fs::create_symlink(root_ / "nowhere", root_ / "uploads" / "old-link");
    setModified(root_ / "uploads" / "old-link", older);
    writeDataFolderFiles();
    // Far older than the cutoff, so their survival shows that expiry stays inside the cache
    // folders.
    for (const char* name : {"device.key", "agent.log", "agent-error.log"}) {
        setModified(root_ / name, cutoff - std::chrono::hours(100));
    }

    ASSERT_FALSE(cleanupTransferCacheBefore(root_, cutoff));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // symlink_status looks at the entry itself. A plain exists follows links and would report
        // the dangling link below as gone even if it were still there.
        EXPECT_EQ(fs::exists(fs::symlink_status(root_ / c.judged)), c.kept);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "uploads" / "old-link")));
    expectDataFolderFilesKept();
}

TEST_F(TransferCache, ExpiryWithAMaximumAge) {
    writeFile(root_ / "uploads" / "stale.wire", 1);
    writeFile(root_ / "uploads" / "fresh.wire", 1);
    setModified(root_ / "uploads" / "stale.wire", system_clock::now() - std::chrono::minutes(31));
    setModified(root_ / "uploads" / "fresh.wire", system_clock::now() - std::chrono::minutes(29));
    ASSERT_FALSE(cleanupExpiredTransferCache(root_, std::chrono::minutes(30)));
    EXPECT_FALSE(fs::exists(root_ / "uploads" / "stale.wire"));
    EXPECT_TRUE(fs::exists(root_ / "uploads" / "fresh.wire"));
}

TEST_F(TransferCache, StatisticsSkipFilesDeletedDuringTheWalk) {
    fs::create_directories(root_ / "uploads");
    fs::create_directories(root_ / "archives");
    const fs::path outside = root_ / "outside";
    for (int i = 0; i < 200; ++i) writeFile(outside / std::to_string(i), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> moves{0};
    // Another task keeps moving a folder of 200 files into the cache and out again, so walks
    // keep finding names that are gone by the time they are looked at.
    std::thread churn([&] {
        while (!stop) {
            std::error_code ec;
            fs::rename(outside, root_ / "uploads" / "d", ec);
            fs::rename(root_ / "uploads" / "d", outside, ec);
            ++moves;
        }
    });
    int partial = 0;
    // Runs at least 300 rounds, then goes on until one walk has caught the folder in mid-move,
    // with 3000 as the limit. Whether that happens depends on timing, so partial steers the loop
    // and is not asserted.
    for (int round = 0; round < 3000 && (round < 300 || partial == 0); ++round) {
        auto stats = transferCacheStats(root_);
        if (!stats) {
            // Recorded with a break instead of an ASSERT: returning here would destroy the running
            // thread object without a join, which terminates the process.
            ADD_FAILURE() << stats.err().text();
            break;
        }
        EXPECT_LE(stats->files, 200);
        if (stats->files > 0 && stats->files < 200) ++partial;
    }
    stop = true;
    churn.join();
    EXPECT_GT(moves, 0);
}

class DataDirEnv : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_CACHE_HOME"}) {
            const char* v = std::getenv(name);
            // Copied at once, because a later setenv may invalidate the pointer from getenv. An
            // unset variable is kept apart from an empty one so that it can be unset again.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // A null value unsets the variable and an empty string sets it to empty; the table below
    // relies on these being different cases.
    static void set(const char* name, const char* value) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DataDirEnv, FollowsThePlatformCacheFolder) {
#ifdef __APPLE__
    set("HOME", "/Users/someone");
    auto dir = moravineDataDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), "/Users/someone/Library/Caches/Moravine");
    set("HOME", nullptr);
    EXPECT_FALSE(moravineDataDir());
#else
    // An absolute XDG_CACHE_HOME wins even without a home, so /c gives /c/Moravine. A relative,
    // empty or unset one falls back to .cache under HOME, and an empty HOME counts as no home.
    struct {
        const char* name;
        const char* home;
        const char* xdg;
        const char* expected;  // nullptr: an error
    } cases[] = {
        {"absolute XDG_CACHE_HOME", "/home/u", "/var/cache/u", "/var/cache/u/Moravine"},
        {"relative XDG_CACHE_HOME is ignored", "/home/u", "relative/cache", "/home/u/.cache/Moravine"},
        {"empty XDG_CACHE_HOME", "/home/u", "", "/home/u/.cache/Moravine"},
        {"no XDG_CACHE_HOME", "/home/u", nullptr, "/home/u/.cache/Moravine"},
        {"XDG_CACHE_HOME without a home", nullptr, "/c", "/c/Moravine"},
        {"no home at all", nullptr, nullptr, nullptr},
        {"empty home", "", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("HOME", c.home);
        set("XDG_CACHE_HOME", c.xdg);
        auto dir = moravineDataDir();
        if (c.expected == nullptr) {
            ASSERT_FALSE(dir);
            EXPECT_FALSE(dir.err().text().empty());
        } else {
            ASSERT_TRUE(dir) << dir.err().text();
            EXPECT_EQ(dir->string(), c.expected);
        }
    }
#endif
}

}  // namespace
}  // namespace moravine
