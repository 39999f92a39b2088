// Whole transfers between real processes on 127.0.0.1: a relay with its coordinator,
// `moravine send` and `moravine receive`.

#include "tests/support/transfer_fixture.hpp"
#include "tests/support/wire_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

// The values stay as printed text, so tests can compare exact forms such as "0.00".
struct resultLines {
    std::string route, file, sha256, speed;
};

// The four result lines, in their order and nothing else; a failure is recorded otherwise.
resultLines parseResult(const std::string& out) {
    std::smatch m;
    // `.` does not match a newline here, so each `(.*)` stays within its own line, and the speed
    // must have exactly two decimals.
    static const std::regex form(
        "ROUTE=(.*)\nFILE=(.*)\nSHA256=([0-9a-f]{64})\nSPEED_MBPS=([0-9]+\\.[0-9]{2})\n");
    // The whole output has to match, so a stray line before, between or after the four makes it
    // fail.
    if (!std::regex_match(out, m, form)) {
        ADD_FAILURE() << "result lines: " << out;
        // ADD_FAILURE does not stop the test, so the caller goes on with empty fields.
        return {};
    }
    return {m[1], m[2], m[3], m[4]};
}

TEST(Transfer, ReceiveFetchesTheFileAndTheCodeIsSpent) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    // 5 MiB plus 4321 is 5247201 bytes, an odd size, so a copy in even-sized blocks has to end
    // with a short one.
    const std::string content = randomBytes((5 << 20) + 4321, 1);
    writeFile(dir / "photo.raw", content);
    sendProcess sender(relay, dir / "photo.raw", dir.path().string(), {"--key", dir / "sender.key"});
    ASSERT_EQ(sender.code().size(), 6u);

    // Neither `new` nor `folder` exists yet, so the receive has to create both levels.
    const fs::path out = dir.path() / "new" / "folder";
    processResult r =
        runReceive(relay, sender.code(), out.string(), dir.path().string(), {"--key", dir / "receiver.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    resultLines lines = parseResult(r.out);
    EXPECT_EQ(lines.route, "Direct");
    EXPECT_EQ(lines.file, (out / "photo.raw").string());
    // Checked against a digest the test computes itself as well as the sender's, so both ends
    // agreeing on a wrong value would still fail.
    EXPECT_EQ(lines.sha256, sha256Hex(content));
    EXPECT_EQ(lines.sha256, sender.sha256());
    EXPECT_TRUE(readFile(out / "photo.raw") == content);
    EXPECT_FALSE(fs::exists(out / "photo.raw.moravine-part"));
    EXPECT_EQ((fs::status(out).permissions() & fs::perms::owner_all), fs::perms::owner_all);
    EXPECT_EQ(r.err, "") << "a successful receive logs nothing";
    // The sender is a separate process and may log after the receiver has exited, hence the wait.
    // The speed varies, so only the text before it is given.
    sender.waitForLog("sent " + std::to_string(content.size()) + " bytes via Direct at ");

    // The code was claimed: a second receive fails at the claim, before it builds a host.
    r = runReceive(relay, sender.code(), (dir.path() / "again").string(), dir.path().string(),
                   {"--key", dir / "second.key"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLogMessage(r.err), "code has already been claimed");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "second.key"));
    EXPECT_FALSE(fs::exists(dir.path() / "again"));
}

TEST(Transfer, AnEmptyFile) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    writeFile(dir / "empty.txt", "");
    sendProcess sender(relay, dir / "empty.txt", dir.path().string(), {"--key", dir / "sender.key"});
    processResult r = runReceive(relay, sender.code(), (dir.path() / "out").string(), dir.path().string(),
                                 {"--key", dir / "r.key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    resultLines lines = parseResult(r.out);
    EXPECT_EQ(lines.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Zero bytes must still print as a number with two decimals, as the pattern in parseResult
    // demands.
    EXPECT_EQ(lines.speed, "0.00");
    EXPECT_EQ(readFile(dir.path() / "out" / "empty.txt"), "");
    sender.waitForLog("sent 0 bytes via Direct at 0.00 MB/s");
}

TEST(Transfer, AFileChangedAfterTheCodeFailsTheDigestCheck) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    const std::string before = randomBytes(300000, 2);
    writeFile(dir / "draft.txt", before);
    // The sender must be started before the file is overwritten: in the other order it would hash
    // the new bytes and the receive would succeed.
    sendProcess sender(relay, dir / "draft.txt", dir.path().string(), {"--key", dir / "sender.key"});
    // Same length, other bytes: the sender still announces the digest it took at start.
    writeFile(dir / "draft.txt", randomBytes(before.size(), 3));
    const fs::path out = dir.path() / "out";
    processResult r =
        runReceive(relay, sender.code(), out.string(), dir.path().string(), {"--key", dir / "r.key"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLogMessage(r.err), "SHA-256 verification failed");
    EXPECT_FALSE(fs::exists(out / "draft.txt"));
    // The partial file is kept and holds the 300000 changed bytes, which shows that the transfer
    // ran to its end and only the digest check failed.
    EXPECT_EQ(readFile(out / "draft.txt.moravine-part"), readFile(dir / "draft.txt"));
}

// The first four cases are refused on the arguments alone; the last two reach the coordinator. The
// local check looks at the code's length, not for digits, so "abcdef" gets through it.
TEST(Transfer, ReceiveArgumentAndClaimErrors) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    struct testCase {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"five characters",
         {"--code", "12345", "--relay", relay.address()},
         "--code and --relay are required"},
        {"seven characters",
         {"--code", "1234567", "--relay", relay.address()},
         "--code and --relay are required"},
        {"no relay", {"--code", "123456"}, "--code and --relay are required"},
        {"bare word first",
         {"now", "--code", "123456", "--relay", relay.address()},
         "--code and --relay are required"},
        {"six letters go to the coordinator",
         {"--code", "abcdef", "--relay", relay.address()},
         "code not found or expired"},
        {"unknown code", {"--code", "000000", "--relay", relay.address()}, "code not found or expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's arguments follow the shared flags. In "bare word first", `now` therefore
        // comes right after the value of --out, and the --code and --relay behind it do not count.
        std::vector<std::string> argv{moravineBinary(), "receive",           "--key", dir / "receiver.key",
                                      "--coordinator",  relay.coordinator(), "--out", dir / "out"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        processResult r = runProcess(argv, processStartLimit, dir.path().string());
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(lastLogMessage(r.err), c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir / "receiver.key")) << "no host was built";
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

}  // namespace
}  // namespace moravine::testing
