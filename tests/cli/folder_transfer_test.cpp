// Folders and several files between real processes: `send` packs them into one tar before
// the code is shown, `receive --extract` unpacks it (refusing what would leave the output
// folder, placing nothing until the digest is verified), and `receive --out -` writes the
// bytes to standard output.

#include "tests/support/tar_bytes.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

// Every file (with its bytes) and folder under `root`, by relative path; links as such.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        if (e.is_symlink()) {
            out[rel] = "<link>";
        } else {
            out[rel] = e.is_directory() ? "<folder>" : readFile(e.path()).value_or("<unreadable>");
        }
    }
    return out;
}

std::string resultValue(const std::string& out, const std::string& key) {
    const size_t at = out.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t end = out.find('\n', at);
    return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

const std::string longName = "Ünïcödé 写真 " + std::string(150, 'l') + ".jpg";

// A folder as people have them: nested folders, a long non-ASCII name, an empty file, an
// empty folder and a symbolic link.
void makeAlbum(const fs::path& album) {
    fs::create_directories(album / "2024" / "summer");
    fs::create_directories(album / "nothing yet");
    writeFile(album / "2024" / "summer" / longName, randomBytes(300000, 1));
    writeFile(album / "2024" / "index.txt", "beach\n");
    writeFile(album / "empty.txt", "");
    fs::create_symlink("/etc/hostname", album / "a-link");
}

TEST(FolderTransfer, AFolderArrivesUnpackedWithoutItsLinks) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    makeAlbum(dir.path() / "album");
    sendProcess sender(relay, dir / "album", dir.path().string(), {"--key", dir / "sender.key"});
    ASSERT_EQ(sender.code().size(), 6u);
    EXPECT_NE(sender.process().errText().find("skipped " + (dir.path() / "album" / "a-link").string() +
                                              ": not a regular file or folder"),
              std::string::npos)
        << sender.process().errText();

    const fs::path out = dir.path() / "out";
    processResult r = runReceive(relay, sender.code(), out.string(), dir.path().string(),
                                 {"--key", dir / "receiver.key", "--extract"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(resultValue(r.out, "FILE"), (out / "album").string());
    EXPECT_EQ(resultValue(r.out, "SHA256"), sender.sha256());
    auto sent = tree(dir.path() / "album");
    sent.erase("a-link");
    EXPECT_EQ(tree(out / "album"), sent);
    // Only the album: no staging folder is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST(FolderTransfer, SeveralFilesCompressedArriveAsOneTarForAReceiverThatDoesNotUnpack) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    writeFile(dir / "a.txt", std::string(200000, 'a'));
    writeFile(dir / "b.bin", randomBytes(100000, 2));
    sendProcess sender(relay, dir / "a.txt", dir.path().string(),
                       {"--file", dir / "b.bin", "--compress", "--key", dir / "sender.key"});
    ASSERT_EQ(sender.code().size(), 6u);

    // A receiver of the Part's kind gets an ordinary verified file: the tar, decoded.
    const fs::path out = dir.path() / "out";
    processResult r =
        runReceive(relay, sender.code(), out.string(), dir.path().string(), {"--key", dir / "r.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(resultValue(r.out, "FILE"), (out / "Moravine-selection.tar").string());
    processResult listed = runProcess({"tar", "-tf", (out / "Moravine-selection.tar").string()},
                                      std::chrono::seconds(30), dir.path().string());
    EXPECT_EQ(listed.out, "a.txt\nb.bin\n") << listed.err;

    // A second offer of the same selection, unpacked: the files land side by side.
    sendProcess again(relay, dir / "a.txt", dir.path().string(),
                      {"--file", dir / "b.bin", "--compress", "--key", dir / "sender2.key"});
    const fs::path unpacked = dir.path() / "unpacked";
    r = runReceive(relay, again.code(), unpacked.string(), dir.path().string(),
                   {"--key", dir / "r.key", "--extract"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(resultValue(r.out, "FILE"), unpacked.string());
    EXPECT_EQ(readFile(unpacked / "a.txt"), std::string(200000, 'a'));
    EXPECT_EQ(readFile(unpacked / "b.bin"), randomBytes(100000, 2));
}

TEST(FolderTransfer, HostileArchivesLeaveNothingUnderFinalNames) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    const std::string end = tarEnd();
    struct hostile {
        const char* what;
        std::string archive;
        std::string expected;  // the receive's last log line
    };
    const std::vector<hostile> table = {
        {"../ entry", tarFile("fine.txt", "a") + tarFile("../escaped.txt", "b") + end,
         "archive entry refused: ../escaped.txt (path climbs with ..)"},
        {"absolute path", tarFile("/tmp/escaped-by-moravine.txt", "b") + end,
         "archive entry refused: /tmp/escaped-by-moravine.txt (absolute path)"},
        {"a link, then a file through it",
         tarHeader("inbox", '2', 0, "/tmp") + tarFile("inbox/escaped-by-moravine.txt", "b") + end,
         "archive entry refused: inbox (symbolic link)"},
        {"device node", tarHeader("console", '3', 0) + end,
         "archive entry refused: console (character device)"},
        {"digest that fails at the end", tarFile("fine.txt", std::string(70000, 'a')) + end,
         "SHA-256 verification failed"},
    };
    for (const auto& c : table) {
        scratchDir dir;
        writeFile(dir / "offer.tar", c.archive);
        sendProcess sender(relay, dir / "offer.tar", dir.path().string(), {"--key", dir / "sender.key"});
        ASSERT_EQ(sender.code().size(), 6u) << c.what;
        if (std::string(c.what) == "digest that fails at the end") {
            // The same size, other bytes: the sender serves what the file holds now.
            std::string changed = c.archive;
            changed[1000] = 'b';
            std::fstream(dir / "offer.tar", std::ios::in | std::ios::out | std::ios::binary) << changed;
        }
        const fs::path out = dir.path() / "out";
        processResult r = runReceive(relay, sender.code(), out.string(), dir.path().string(),
                                     {"--key", dir / "r.key", "--extract"});
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_EQ(lastLogMessage(r.err), c.expected) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        // Nothing under a final name, no staging folder, nothing outside.
        EXPECT_TRUE(fs::is_empty(out)) << c.what;
        EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/escaped-by-moravine.txt")) << c.what;
    }
}

// `receive --out -` with its standard output sent into `file` by a shell, byte for byte.
processResult receiveToStandardOutput(const relayProcess& relay, const std::string& code,
                                      const fs::path& file, const scratchDir& dir, const std::string& key) {
    return runProcess({"sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", file.string(),
                       moravineBinary(), "receive", "--code", code, "--relay", relay.address(),
                       "--coordinator", relay.coordinator(), "--out", "-", "--key", key},
                      transferLimit, dir.path().string());
}

TEST(FolderTransfer, StandardOutputCarriesTheBytesAndTheExitStatusTheCheck) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    const std::string content = randomBytes((3 << 20) + 5, 3);
    writeFile(dir / "stream.bin", content);
    sendProcess sender(relay, dir / "stream.bin", dir.path().string(), {"--key", dir / "sender.key"});
    processResult r =
        receiveToStandardOutput(relay, sender.code(), dir.path() / "got.bin", dir, dir / "r.key");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readFile(dir.path() / "got.bin") == content);
    EXPECT_EQ(r.err, "");

    // A sender whose bytes no longer match the digest: the bytes went out, the status says so.
    sendProcess changed(relay, dir / "stream.bin", dir.path().string(), {"--key", dir / "sender2.key"});
    std::string other = content;
    other[12345] ^= 1;
    writeFile(dir / "stream.bin", other);
    r = receiveToStandardOutput(relay, changed.code(), dir.path() / "got.bin", dir, dir / "r.key");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLogMessage(r.err), "SHA-256 verification failed");
    EXPECT_EQ(readFile(dir.path() / "got.bin").value_or("").size(), other.size());
}

}  // namespace
}  // namespace moravine::testing
