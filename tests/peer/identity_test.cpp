/*
 * Tests loadIdentity against real files: it creates a key where none exists, returns the stored
 * one afterwards, and reports an error without touching what is there when the path can't be used.
 * Each test works in its own temporary folder under a fixed umask, then checks the returned key or
 * error together with the bytes, modes and names left on disk. The last test races several threads
 * to create the same file.
 */
#include "src/peer/identity.hpp"

#include "p2p/crypto/errors.hpp"
#include "p2p/crypto/private_key.hpp"
#include "tests/p2p/crypto/key_vectors.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <thread>

namespace moravine {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The mask drops the file type bits and keeps the permissions along with the setuid, setgid and
// sticky bits.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> listFolder(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare reliably.
    std::sort(names.begin(), names.end());
    return names;
}

// The umask belongs to the whole process, so it is set to 022 before each test, which makes the
// expected modes independent of the caller's shell, and put back afterwards.
class Identity : public ::testing::Test {
protected:
    void SetUp() override {
        previousUmask_ = ::umask(022);
        root_ = testing::makeTempDir();
    }
    void TearDown() override {
        ::umask(previousUmask_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_;
    mode_t previousUmask_ = 0;
};

TEST_F(Identity, CreatesAMissingFileAndItsFoldersThenKeepsTheSameKey) {
    // Neither "a" nor "b" exists yet, so one call has to create both folders and the file.
    fs::path key = root_ / "a" / "b" / "device.key";
    auto first = loadIdentity(key);
    ASSERT_TRUE(first) << first.err().text();

    EXPECT_EQ(modeOf(root_ / "a"), 0700u);
    EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(modeOf(root_), 0700u);  // mkdtemp's folder, left as it was
    auto bytes = readFile(key);
    // The 68 bytes are a 4-byte header and 64 bytes of key; the header's last byte, 0x40, is that
    // length of 64.
    ASSERT_EQ(bytes.size(), 68u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<uint8_t>{0x08, 0x01, 0x12, 0x40}));
    EXPECT_EQ(first->type(), p2p::keyType::ed25519);
    // The file holds the returned key.
    auto fromFile = p2p::privateKey::fromBytes(bytes);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->peerId(), first->peerId());
    // Nothing but the key may remain, so a leftover temporary file would fail here.
    EXPECT_EQ(listFolder(root_ / "a" / "b"), std::vector<std::string>{"device.key"});

    auto second = loadIdentity(key);
    ASSERT_TRUE(second) << second.err().text();
    EXPECT_EQ(second->peerId(), first->peerId());
    EXPECT_EQ(readFile(key), bytes);
}

TEST_F(Identity, ExistingFoldersKeepTheirPermissions) {
    fs::path folder = root_ / "open";
    // A umask of 022 takes nothing from 0755, so the folder really starts out with that mode.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(loadIdentity(folder / "relay.key"));
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_EQ(modeOf(folder / "relay.key"), 0600u);
}

TEST_F(Identity, TheUmaskAppliesToNewFilesAndFolders) {
    ::umask(0277);  // takes owner write away
    fs::path key = root_ / "x" / "k.key";
    auto loaded = loadIdentity(key);
    // New folders ask for 0700, and 0700 without the bits of 0277 is 0500.
    EXPECT_EQ(modeOf(root_ / "x"), 0500u);
    if (::geteuid() == 0) {
        // Root writes into the read-only folder anyway; the file gets 0600 minus the mask.
        ASSERT_TRUE(loaded) << loaded.err().text();
        EXPECT_EQ(modeOf(key), 0400u);
    } else {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.err().code(), boost::system::error_code(EACCES, boost::system::system_category()));
        // The folder was made before the file failed, and it stays behind empty.
        EXPECT_TRUE(fs::is_empty(root_ / "x"));
    }
}

TEST_F(Identity, UndecodableFilesFailAndStayUnchanged) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::vector<uint8_t> random(200);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    auto vector = p2p::testVectors::fromHex(p2p::testVectors::ed25519Private);
    // One byte short and one byte long: the decoder has to insist on the exact length.
    auto truncated = std::vector<uint8_t>(vector.begin(), vector.end() - 1);
    auto trailing = vector;
    trailing.push_back(0);

    struct {
        std::string name;
        std::vector<uint8_t> content;
    } cases[] = {
        {"empty", {}},
        {"random", random},
        {"truncated key", truncated},
        {"key with a trailing byte", trailing},
        {"oversized", std::vector<uint8_t>(p2p::privateKey::maxEncodedLength * 4, 0x08)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path key = root_ / (c.name + ".key");
        writeFile(key, c.content);
        auto loaded = loadIdentity(key);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.err().code(), p2p::cryptoErrc::malformedKey);
        EXPECT_EQ(loaded.err().text(), "malformed key");
        // A bad file must not be replaced by a fresh key, because that would silently change the
        // device's peer id.
        EXPECT_EQ(readFile(key), c.content);
    }
}

TEST_F(Identity, LoadsKeysWrittenByOtherImplementations) {
    // The older Ed25519 form (seed, public key, public key) and an RSA key.
    auto vector = p2p::testVectors::fromHex(p2p::testVectors::ed25519Private);
    // The length byte 0x60 is 96: the 64 key bytes after the vector's own 4-byte header, then its
    // last 32 bytes, the public key, once more. With the header that makes 100.
    std::vector<uint8_t> legacy{0x08, 0x01, 0x12, 0x60};
    legacy.insert(legacy.end(), vector.begin() + 4, vector.end());
    legacy.insert(legacy.end(), vector.end() - 32, vector.end());
    ASSERT_EQ(legacy.size(), 100u);
    writeFile(root_ / "legacy.key", legacy);
    auto loaded = loadIdentity(root_ / "legacy.key");
    ASSERT_TRUE(loaded) << loaded.err().text();
    EXPECT_EQ(loaded->peerId().toString(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
    EXPECT_EQ(readFile(root_ / "legacy.key"), legacy);  // not rewritten in the newer form

    // New files get an Ed25519 key, but loading accepts other key types as well.
    auto rsa = p2p::testVectors::fromHex(p2p::testVectors::rsaPrivate);
    writeFile(root_ / "rsa.key", rsa);
    auto rsaKey = loadIdentity(root_ / "rsa.key");
    ASSERT_TRUE(rsaKey) << rsaKey.err().text();
    EXPECT_EQ(rsaKey->peerId().toString(), "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG");
}

TEST_F(Identity, AFolderInPlaceOfTheFileIsAReadError) {
    fs::path key = root_ / "device.key";
    ASSERT_EQ(::mkdir(key.c_str(), 0700), 0);
    auto loaded = loadIdentity(key);
    ASSERT_FALSE(loaded);
    // On Linux a folder can be opened for reading and only the read fails, which is why the text
    // below says "read" and not "open".
    EXPECT_EQ(loaded.err().code(), boost::system::error_code(EISDIR, boost::system::system_category()));
    EXPECT_EQ(loaded.err().text(), "read " + key.string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(key));
    EXPECT_TRUE(fs::is_empty(key));
}

TEST_F(Identity, AFileInPlaceOfAFolderIsAnError) {
    writeFile(root_ / "plain", {1, 2, 3});
    auto loaded = loadIdentity(root_ / "plain" / "sub" / "device.key");
    ASSERT_FALSE(loaded);
    // "sub" can't be made beneath a regular file, so the call fails before there is a place for
    // the key.
    EXPECT_EQ(loaded.err().code(), boost::system::error_code(ENOTDIR, boost::system::system_category()));
    EXPECT_EQ(readFile(root_ / "plain"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(Identity, AnUnreadableFileIsAnOpenError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    fs::path key = root_ / "locked.key";
    // The first load creates a valid key, so the later failure can only come from the mode.
    ASSERT_TRUE(loadIdentity(key));
    auto before = readFile(key);
    ASSERT_EQ(::chmod(key.c_str(), 0), 0);
    auto loaded = loadIdentity(key);
    ASSERT_FALSE(loaded);
    // Lack of permission must not be taken for a missing file, which would lead to a new key.
    EXPECT_EQ(loaded.err().text(), "open " + key.string() + ": Permission denied");
    // The test has to read the file again itself, so the mode is restored first.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    EXPECT_EQ(readFile(key), before);
}

TEST_F(Identity, ConcurrentFirstLoadsAgreeOnOneKey) {
    constexpr int loaders = 8;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Each round uses a folder that doesn't exist yet, so the threads race to create the
        // folder as well as the file.
        fs::path key = root_ / ("round" + std::to_string(round)) / "shared.key";
        // The latch holds the threads until all have arrived, so the loads overlap as much as
        // possible. Its count must equal the number of threads, or they would wait forever.
        std::latch start(loaders);
        // Sized up front so that each thread writes only its own element; no lock is needed, and
        // the joins come before the reading.
        std::vector<std::string> ids(loaders);
        std::vector<std::thread> threads;
        for (int i = 0; i < loaders; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto loaded = loadIdentity(key);
                // An error is stored as text, so a failed load shows up as a mismatch with its
                // reason in the output.
                ids[i] = loaded ? loaded->peerId().toString() : "error: " + loaded.err().text();
            });
        }
        for (auto& t : threads) t.join();
        auto onDisk = p2p::privateKey::fromBytes(readFile(key));
        ASSERT_TRUE(onDisk);
        for (const auto& id : ids) EXPECT_EQ(id, onDisk->peerId().toString());
        // Threads that lost the race must not leave files of their own behind.
        EXPECT_EQ(listFolder(key.parent_path()), std::vector<std::string>{"shared.key"});
    }
}

}  // namespace
}  // namespace moravine
