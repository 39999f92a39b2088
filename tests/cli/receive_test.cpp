// The receive command as a real process against a test sender in this process that speaks
// the transfer stream rightly or, on purpose, wrongly: names it must not trust, a body cut
// short, digests that differ, a refusal, a sender reachable only through the relay.

#include "src/cli/receive.hpp"
#include "tests/support/transfer_fixture.hpp"
#include "tests/support/wire_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

// Every entry under `root`, as paths relative to it.
std::set<std::string> treeOf(const fs::path& root) {
    std::set<std::string> names;
    // Folders are listed as well as files, so a stray empty folder shows up in a comparison. Links
    // to folders are listed but not entered, and a missing root throws.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(entry.path(), root).string());
    return names;
}

TEST(ReceivedFileName, KeepsOnlyASafeLastElement) {
    // Expected results follow three steps: trailing slashes are dropped and the last path element
    // is taken, then its leading dots are stripped, and whatever is left empty falls back to
    // received.bin. So "..hidden" becomes "hidden", while "..." and "a/.." have nothing left. A
    // control character such as a newline, NUL or escape rejects the whole name rather than being
    // cut out, since the name is later printed on a line of its own.
    struct testCase {
        std::string offered;
        std::string want;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"a/b/c.txt", "c.txt"},
        {"../../escape.txt", "escape.txt"},
        {"/etc/passwd", "passwd"},
        {"dir/", "dir"},
        {"", "received.bin"},
        {".", "received.bin"},
        {"..", "received.bin"},
        {"/", "received.bin"},
        {"///", "received.bin"},
        {"a/..", "received.bin"},
        {".bashrc", "bashrc"},
        {"home/.ssh/authorized_keys", "authorized_keys"},
        {"a/.profile", "profile"},
        {"..hidden", "hidden"},
        {"...", "received.bin"},
        {".tar.gz", "tar.gz"},
        {"line\nSHA256=forged", "received.bin"},
        {std::string("nul\0byte", 8), "received.bin"},
        {"escape\x1b[2J", "received.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        EXPECT_EQ(receivedFileName(c.offered), c.want);
    }
}

TEST(ReceivedFileName, NumberedNamesGoBeforeTheExtension) {
    // Number 0 means the name unchanged. The number goes before the last dot, so "a.b.c" gives
    // "a.b (1).c", except that ".tar.gz" is kept together as one extension. That exception needs
    // something in front of it: "tar.gz" is split at its only dot and gives "tar (1).gz".
    struct testCase {
        std::string name;
        int n;
        std::string want;
    } cases[] = {
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", 1, "report (1).pdf"},
        {"report.pdf", 12, "report (12).pdf"},
        {"notes", 1, "notes (1)"},
        {"backup.tar.gz", 1, "backup (1).tar.gz"},
        {"backup.tar", 2, "backup (2).tar"},
        {"tar.gz", 1, "tar (1).gz"},
        {"a.b.c", 1, "a.b (1).c"},
        {"trailing.", 1, "trailing (1)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.n));
        EXPECT_EQ(numberedName(c.name, c.n), c.want);
    }
}

// Fixture for the tests that run the real receive command. GoogleTest builds a new object for each
// test, so the relay, the scratch folder and the sender count are not shared between tests.
// Senders are locals of the test body and are therefore destroyed before the relay and the folder
// they use.
class ReceiveCommand : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use the
    // address or coordinator of a relay that did not start.
    void SetUp() override { ASSERT_TRUE(relay_.ready()); }

    // A test sender with its own key, registered at the relay's coordinator.
    std::unique_ptr<wireFixture> sender(wireScript script) {
        // The counter gives each sender of one test its own key file, sender1.key, then
        // sender2.key, so two senders alive together do not share an identity.
        auto f = std::make_unique<wireFixture>(dir_ / ("sender" + std::to_string(++senders_) + ".key"),
                                               relay_.coordinator(), relay_.address(), std::move(script));
        // This has to be an EXPECT: the ASSERT macros return without a value, which a function
        // returning a pointer cannot do.
        EXPECT_EQ(f->code().size(), 6u);
        return f;
    }

    // Runs the command to its end and returns its exit code and both outputs. The receiver keeps
    // one key file through a test, and the output folder need not exist beforehand.
    processResult receive(const std::string& code, const fs::path& out) {
        return runReceive(relay_, code, out.string(), dir_.path().string(), {"--key", dir_ / "receiver.key"});
    }

    relayProcess relay_;
    scratchDir dir_;
    int senders_ = 0;
};

// The output folder lies two levels below the root that is inspected, so "../../escape.txt" joined
// without cleaning would land directly in that root and show up in its listing. A name taken as
// absolute would be noticed the other way round, by the expected file missing from the folder.
TEST_F(ReceiveCommand, NamesFromTheSenderNeverLeaveTheOutputFolder) {
    struct testCase {
        std::string name;
        std::string stored;
    } cases[] = {
        {"..", "received.bin"},
        {"/", "received.bin"},
        {".", "received.bin"},
        {"", "received.bin"},
        {"a/b/c.txt", "c.txt"},
        {"../../escape.txt", "escape.txt"},
        {"/tmp/absolute.txt", "absolute.txt"},
        {"two\nlines", "received.bin"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir_.path() / ("case" + std::to_string(i++));
        const fs::path out = root / "deep" / "out";
        wireScript script;
        script.name = c.name;
        // The index was already advanced when the root was named, so the seeds run from 1 while
        // the folders run from case0. Different bodies keep one case from passing with another's
        // bytes.
        script.body = randomBytes(2000, static_cast<uint64_t>(i));
        auto s = sender(script);
        processResult r = receive(s->code(), out);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const fs::path stored = (out / c.stored).lexically_normal();
        // Cuts out the first two lines of the output. The inner search finds the newline after
        // "ROUTE=Direct" at 12, the outer one starts at 13 and finds the end of the FILE line, and
        // the last + 1 keeps that newline.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n') + 1) + 1),
                  "ROUTE=Direct\nFILE=" + stored.string() + "\n");
        EXPECT_EQ(readFile(stored), script.body);
        // Comparing the whole tree, not just looking for the stored file, also shows that no part
        // file or extra folder is left after a success.
        EXPECT_EQ(treeOf(root), (std::set<std::string>{"deep", "deep/out", "deep/out/" + c.stored}));
    }
}

TEST_F(ReceiveCommand, ABodyCutShortFailsAndLeavesThePartFile) {
    const fs::path out = dir_.path() / "out";
    wireScript script;
    script.body = randomBytes(3 << 20, 11);
    // Half of 3 << 20 bytes is 1572864, the first number in the expected message; the full 3145728
    // is the size that was promised.
    script.cutAfter = script.body.size() / 2;
    auto s = sender(script);
    processResult r = receive(s->code(), out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLogMessage(r.err), "short transfer: got 1572864 of 3145728 bytes");
    // Result lines belong to a finished transfer, so a script reading standard output sees nothing
    // at all from a failed one.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out / "data.bin"));
    // The part file holds exactly the bytes that arrived, a prefix of the body with no padding up
    // to the announced size.
    EXPECT_EQ(readFile(out / "data.bin.moravine-part"), script.body.substr(0, *script.cutAfter));
}

TEST_F(ReceiveCommand, ADigestMismatchNeverCreatesOrReplacesTheFinalName) {
    // The three transfers below share this folder on purpose: each one finds what the one before
    // it left there.
    const fs::path out = dir_.path() / "out";
    fs::create_directories(out);
    writeFile(out / "data.bin", "the file that was here before");

    wireScript script;
    script.body = randomBytes(100000, 12);
    // Only the closing digest is wrong here, so the failure comes after the whole body was
    // received and written.
    script.completionSha256 = sha256Hex("other bytes");
    auto s = sender(script);
    processResult r = receive(s->code(), out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLogMessage(r.err), "SHA-256 verification failed");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(out / "data.bin"), "the file that was here before");
    // The received file was to take the next free name; that name is given up again.
    EXPECT_EQ(readFile(out / "data (1).bin.moravine-part"), script.body);
    EXPECT_FALSE(fs::exists(out / "data (1).bin"));

    // Announced and completion digests agree with each other but not with the bytes.
    wireScript lying = script;
    lying.coordinatorSha256 = sha256Hex("other bytes");
    // Two matching digests from the sender must not be enough. Since they agree, the earlier
    // comparison of the response with the coordinator's record passes, and only a hash computed
    // over the received bytes can catch the difference.
    lying.completionSha256 = sha256Hex("other bytes");
    auto liar = sender(lying);
    r = receive(liar->code(), out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLogMessage(r.err), "SHA-256 verification failed");
    EXPECT_EQ(readFile(out / "data.bin"), "the file that was here before");

    // The same name from an honest sender keeps the old file, saves beside it and leaves no
    // part file.
    wireScript honest;
    honest.body = randomBytes(100000, 13);
    auto good = sender(honest);
    r = receive(good->code(), out);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(out / "data.bin"), "the file that was here before");
    // The part file left by the failed transfers had this same base name. It does not count as a
    // taken name, so the number stays at 1, and none of its old bytes end up in the saved file.
    EXPECT_EQ(readFile(out / "data (1).bin"), honest.body);
    EXPECT_FALSE(fs::exists(out / "data (1).bin.moravine-part"));
}

// What is in the output folder before a transfer named `offered` arrives, and where the
// received file must end up; everything that was there stays as it was.
TEST_F(ReceiveCommand, AnExistingFileIsNeverReplaced) {
    // Three ways a name can be occupied. The dangling link is the subtle one: a check that follows
    // links reports that nothing exists there, although the name is taken.
    enum class kind { file, folder, danglingLink };
    struct entry {
        std::string name;
        // The default lets a row for a plain file give just its name, as in {"report.pdf"}.
        kind what = kind::file;
    };
    struct testCase {
        std::string title;
        std::string offered;
        std::vector<entry> before;
        std::string stored;
    } cases[] = {
        {"a free name", "report.pdf", {}, "report.pdf"},
        {"an existing file", "report.pdf", {{"report.pdf"}}, "report (1).pdf"},
        {"the first numbered name taken too",
         "report.pdf",
         {{"report.pdf"}, {"report (1).pdf"}},
         "report (2).pdf"},
        {"a gap in the numbers", "report.pdf", {{"report.pdf"}, {"report (2).pdf"}}, "report (1).pdf"},
        {"a dotfile", ".bashrc", {{".bashrc"}}, "bashrc"},
        {"a dotfile whose plain name exists", ".bashrc", {{".bashrc"}, {"bashrc"}}, "bashrc (1)"},
        {"a tar archive", "backup.tar.gz", {{"backup.tar.gz"}}, "backup (1).tar.gz"},
        {"a folder of that name", "photos", {{"photos", kind::folder}}, "photos (1)"},
        {"a link to nowhere", "notes.txt", {{"notes.txt", kind::danglingLink}}, "notes (1).txt"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const fs::path out = dir_.path() / ("names" + std::to_string(i++));
        fs::create_directories(out);
        // The expected listing is the earlier entries plus the one stored name, so a leftover part
        // file or a second copy fails the comparison as surely as a lost entry does.
        std::set<std::string> expected{c.stored};
        for (const auto& e : c.before) {
            expected.insert(e.name);
            // Each old file contains its own name, so the check after the transfer notices
            // overwritten contents as well as two files exchanged.
            if (e.what == kind::file) writeFile(out / e.name, "old " + e.name);
            if (e.what == kind::folder) fs::create_directory(out / e.name);
            if (e.what == kind::danglingLink)
                fs::create_symlink(dir_.path() / "nowhere" / e.name, out / e.name);
        }
        wireScript script;
        script.name = c.offered;
        script.body = randomBytes(5000, static_cast<uint64_t>(100 + i));
        auto s = sender(script);
        processResult r = receive(s->code(), out);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("\nFILE=" + (out / c.stored).string() + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(readFile(out / c.stored), script.body);
        std::set<std::string> after;
        for (const auto& e : fs::directory_iterator(out)) after.insert(e.path().filename().string());
        EXPECT_EQ(after, expected);
        for (const auto& e : c.before) {
            if (e.what == kind::file) {
                EXPECT_EQ(readFile(out / e.name), "old " + e.name);
            }
            // The listing holds names only, so a link replaced by a regular file would still match
            // it; this check tells the two apart.
            if (e.what == kind::danglingLink) {
                EXPECT_TRUE(fs::is_symlink(out / e.name));
            }
        }
        // The receiver says where the file went when its name was taken.
        const bool taken = c.stored != receivedFileName(c.offered);
        const std::string note = (out / receivedFileName(c.offered)).string() +
                                 " already exists and was kept; saved the received file as " +
                                 (out / c.stored).string();
        // Comparing the two truth values checks both directions: the note must appear when the
        // name was taken and must be absent when it was free.
        EXPECT_EQ(r.err.find(note) != std::string::npos, taken) << r.err;
    }
}

TEST_F(ReceiveCommand, ADiskThatFillsUpMidwayFailsWithoutAFinalName) {
    // The output folder is a 1 MiB tmpfs, so the part file's writes fail while the body is
    // still arriving, or while the sender sits silent with the stream open and the receiver's
    // reading thread waits on it: either way the command must end with the write's error.
    const fs::path out = dir_.path() / "small";
    fs::create_directories(out);
    // Mounting needs privileges the test may not have, so a refusal skips the test instead of
    // failing it.
    if (::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // A destructor does the unmounting so that it also happens when an ASSERT returns early, and
    // before the fixture's scratch folder is destroyed. MNT_DETACH takes the mount out of the tree
    // even if something still holds it open.
    struct unmountOnReturn {
        fs::path at;
        ~unmountOnReturn() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{out};

    struct testCase {
        const char* name;
        // No value means the sender does not pause. The other case stops after 2 MiB, past the 1
        // MiB the file system can hold, so the write has to fail although the rest of the body is
        // never sent.
        std::optional<size_t> stallAfter;
    } cases[] = {{"the sender keeps sending", std::nullopt}, {"the sender goes silent", size_t{2} << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wireScript script;
        script.body = randomBytes(3 << 20, 14);
        script.stallAfter = c.stallAfter;
        auto s = sender(script);
        processResult r = receive(s->code(), out);
        EXPECT_EQ(r.exitCode, 1);
        // The message names the part file and the cause of the failed write. In the silent case a
        // receiver that noticed only its stalled read would report something else.
        EXPECT_EQ(lastLogMessage(r.err),
                  "write " + (out / "data.bin.moravine-part").string() + ": no space left on device");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out / "data.bin"));
        // Frees the tmpfs again, so the second case starts with the same room as the first.
        fs::remove(out / "data.bin.moravine-part");
    }
}

TEST_F(ReceiveCommand, SenderRefusalsAndMetadataThatDiffer) {
    auto refusing = [](std::string reason) {
        wireScript s;
        s.body = "abc";
        s.refusal = std::move(reason);
        return s;
    };
    wireScript otherDigest;
    otherDigest.body = "abc";
    // Both strings have three bytes, so the digest is the only thing that can disagree with the
    // coordinator's record.
    otherDigest.responseSha256 = sha256Hex("abd");
    struct testCase {
        const char* name;
        wireScript script;
        std::string message;
    } cases[] = {
        {"refusal", refusing("upload failed: disk full"), "upload failed: disk full"},
        {"empty refusal", refusing(""), ""},
        {"response digest differs", otherDigest, "sender metadata does not match coordinator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = sender(c.script);
        const fs::path out = dir_.path() / c.name;
        processResult r = receive(s->code(), out);
        EXPECT_EQ(r.exitCode, 1);
        // The sender's reason is passed on word for word. An empty reason still ends the command
        // with exit code 1, so a refusal must not be recognised by its text being non-empty.
        EXPECT_EQ(lastLogMessage(r.err), c.message);
        EXPECT_FALSE(fs::exists(out)) << "nothing is written before the response is accepted";
    }
}

TEST_F(ReceiveCommand, ASenderReachableOnlyThroughTheRelay) {
    struct testCase {
        const char* name;
        bool deadDirect;
    } cases[] = {{"circuit address only", false}, {"a dead direct address first", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wireScript script;
        script.body = randomBytes(1 << 20, 21);
        script.circuitOnly = true;
        script.deadDirect = c.deadDirect;
        auto s = sender(script);
        const fs::path out = dir_.path() / "relayed";
        processResult r = receive(s->code(), out);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Either route is right here: the connection begins through the relay, but hole punching
        // may replace it with a direct one before the stream opens.
        EXPECT_TRUE(std::regex_search(r.out, std::regex("^ROUTE=(Relay|Direct)\n"))) << r.out;
        EXPECT_EQ(readFile(out / "data.bin"), script.body);
        // The receiver process can exit before the sender's side has recorded the stream. Waiting
        // for one served stream makes sure the route read below is there; at(0) would throw on an
        // empty list.
        ASSERT_TRUE(s->waitForServed(1));
        EXPECT_EQ(s->relayedPeers(), 1) << "the receiver came through the relay";
        // The route the receiver printed is the route the sender saw for the same stream.
        EXPECT_NE(r.out.find("ROUTE=" + s->routes().at(0) + "\n"), std::string::npos) << r.out;
    }
}

TEST_F(ReceiveCommand, ASenderGoneFromTheRelayFailsWithBothAttempts) {
    wireScript script;
    script.body = "abc";
    script.circuitOnly = true;
    auto s = sender(script);
    // The sender must register first and close afterwards: its code then still leads to a record,
    // but the address in that record no longer reaches anyone.
    s->host().close();
    processResult r = receive(s->code(), dir_.path() / "out");
    EXPECT_EQ(r.exitCode, 1);
    // With only a circuit address there was no direct attempt to fail, hence the <nil>. The
    // relay's own error text is left open by comparing just the start of the message.
    EXPECT_EQ(lastLogMessage(r.err).rfind("connect sender (direct: <nil>; relay: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace moravine::testing
