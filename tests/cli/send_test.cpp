// The send command as a real process: its result lines, its registration at the coordinator,
// and its stream handler as receivers in the test process see it (many at once, wrong
// capabilities, a bad first frame, a file gone), plus its argument errors.

#include "src/cli/send.hpp"
#include "src/files/file_digest.hpp"
#include "src/files/files.hpp"
#include "src/files/sha256_hasher.hpp"
#include "tests/support/transfer_fixture.hpp"
#include "tests/support/wire_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

// SHA-256 of no input at all, written out so that the empty file test does not depend on the
// sha256Hex helper for its expected value.
const std::string emptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FileHash, CountsAndDigestsEveryByteAcrossBufferBoundaries) {
    scratchDir dir;
    // The sizes sit where a read loop can go wrong: no data at all, a single short read, a read
    // that fills the buffer exactly and must be followed by an end of file, and a second read that
    // brings just one byte.
    struct testCase {
        const char* name;
        size_t size;
    } cases[] = {{"empty", 0},
                 {"one byte", 1},
                 {"one buffer", copyBufferSize},
                 {"buffer plus one", copyBufferSize + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = randomBytes(c.size, c.size);
        writeFile(dir / "f", bytes);
        auto digest = fileHash(dir / "f");
        ASSERT_TRUE(digest) << digest.err().text();
        EXPECT_EQ(digest->size, static_cast<int64_t>(c.size));
        EXPECT_EQ(digest->sha256, sha256Hex(bytes));
    }
    auto missing = fileHash(dir / "missing");
    ASSERT_FALSE(missing);
    // A file that cannot be opened comes back as an error value naming the operation, the path and
    // the cause, not as the digest of an empty file.
    EXPECT_EQ(missing.err().text(), "open " + (dir / "missing") + ": no such file or directory");
}

TEST(SendCommand, PrintsItsLinesRegistersTheFileAndServesManyReceiversAtOnce) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    const std::string content = randomBytes(copyBufferSize + 12345, 7);
    writeFile(dir / "offer.bin", content);
    // Trailing slashes on the coordinator URL change nothing.
    sendProcess sender(relay, dir / "offer.bin", dir.path().string(),
                       {"--coordinator", relay.coordinator() + "//", "--key", dir / "sender.key"});
    ASSERT_EQ(sender.code().size(), 6u);
    EXPECT_TRUE(std::regex_match(sender.code(), std::regex("[0-9]{6}")));
    EXPECT_EQ(sender.sha256(), sha256Hex(content));
    EXPECT_EQ(sender.waitingLine(), "Waiting for receiver. Press Ctrl+C to cancel.");

    // Claims the code as a receiver would. The record supplies the addresses and the capability
    // that the fetches below need, so this has to come first.
    const transfer record = claimCode(relay.coordinator(), sender.code());
    EXPECT_EQ(record.PeerID, sender.peer());
    EXPECT_EQ(record.Name, "offer.bin");
    EXPECT_EQ(record.Size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(record.SHA256, sha256Hex(content));
    // Fatal on purpose, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(record.Addresses.empty());
    // The circuit address through the relay comes last, after any direct addresses of the sender.
    EXPECT_EQ(record.Addresses.back(), relay.address() + "/p2p-circuit/p2p/" + sender.peer());
    ASSERT_EQ(record.Capability.size(), 64u);

    constexpr int receivers = 3;
    std::vector<std::future<streamOutcome>> outcomes;
    for (int i = 0; i < receivers; ++i) {
        // The async policy starts a thread for each receiver; without it the work could be
        // deferred to get() and run one after another. The index is captured by value because the
        // loop changes it. The rest is captured by reference, which holds because these futures
        // wait for their threads when destroyed, before the older locals go.
        outcomes.push_back(std::async(std::launch::async, [&, i] {
            testReceiver receiver(dir / ("receiver" + std::to_string(i) + ".key"));
            if (!receiver.connect(record)) {
                // A failed connection is returned as an outcome, so it is reported by the main
                // thread's checks together with the failures of a fetch.
                streamOutcome failed;
                failed.failure = "connect";
                return failed;
            }
            return receiver.fetch(record.Capability);
        }));
    }
    for (auto& f : outcomes) {
        streamOutcome got = f.get();
        EXPECT_EQ(got.failure, "");
        EXPECT_TRUE(got.response.OK);
        EXPECT_EQ(got.response.Name, "offer.bin");
        EXPECT_EQ(got.response.Size, static_cast<int64_t>(content.size()));
        EXPECT_EQ(got.response.SHA256, sha256Hex(content));
        // A single file travels as it is: no encoding is named, and the size and digest are known
        // before the body starts.
        EXPECT_EQ(got.response.Encoding, "");
        EXPECT_FALSE(got.response.Streaming);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole binary content, as
        // EXPECT_EQ would.
        EXPECT_TRUE(got.body == content);
        EXPECT_EQ(got.completionSha256, sha256Hex(content));
        EXPECT_EQ(got.route, "Direct");
    }
    // The text stops before the rate, which differs from run to run.
    const std::string line = "sent " + std::to_string(content.size()) + " bytes via Direct at ";
    const std::string log = sender.waitForLog(line, receivers);
    EXPECT_EQ(countOf(log, line), receivers) << log;
    // As many newlines as receivers means the log holds those lines and nothing else.
    EXPECT_EQ(countOf(log, "\n"), receivers) << log;
    // A wait of zero only polls: -1 says that the process has not exited.
    EXPECT_EQ(sender.process().wait(std::chrono::milliseconds(0)), -1) << "the sender keeps serving";
}

TEST(SendCommand, RefusesWrongCapabilitiesDropsBadFramesAndKeepsServing) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    const std::string content = randomBytes(1000, 3);
    writeFile(dir / "offer.bin", content);
    sendProcess sender(relay, dir / "offer.bin", dir.path().string(), {"--key", dir / "sender.key"});
    const transfer record = claimCode(relay.coordinator(), sender.code());
    ASSERT_EQ(record.Capability.size(), 64u);
    testReceiver receiver(dir / "receiver.key");
    ASSERT_TRUE(receiver.connect(record));

    std::string oneOff = record.Capability;
    // Turns a final '0' into '1' and any other final character into '0', so the result differs
    // from the real capability in one place whatever it ends with.
    oneOff.back() = oneOff.back() == '0' ? '1' : '0';
    // The variants differ from the real capability by one character at either end, by length (65
    // and 63 instead of 64) or by letter case, so a comparison that looks at a prefix, stops at
    // the shorter length or ignores case would let one through.
    struct testCase {
        const char* name;
        std::string capability;
    } cases[] = {
        {"empty", ""},
        {"last character differs", oneOff},
        {"first character differs", (record.Capability[0] == 'a' ? "b" : "a") + record.Capability.substr(1)},
        {"one character longer", record.Capability + "0"},
        {"one character shorter", record.Capability.substr(1)},
        {"upper case",
         [&] {
             std::string s = record.Capability;
             for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.capability == record.Capability) continue;  // a capability of digits only has no upper case
        // The right code goes along with each wrong capability, which shows that knowing the code
        // does not make up for it.
        streamOutcome got = receiver.fetch(c.capability, sender.code());
        EXPECT_EQ(got.failure, "");
        EXPECT_FALSE(got.response.OK);
        EXPECT_EQ(got.response.Error, "invalid transfer permission");
        // The refusal gives away neither the name nor the size of the file.
        EXPECT_EQ(got.response.Name, "");
        EXPECT_EQ(got.response.Size, 0);
    }

    // A first frame that is not a request: the stream is reset, nothing is answered.
    struct badFrame {
        const char* name;
        std::string bytes;
    } frames[] = {
        {"zero length", std::string(4, '\0')},
        {"not JSON", std::string("\0\0\0\5hello", 9)},
        {"length above the limit", std::string("\0\x10\0\1", 4)},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.name);
        auto stream = receiver.rawStream();
        ASSERT_TRUE(stream);
        // The deadline keeps the read below from blocking the test forever if the sender neither
        // answers nor resets.
        stream->setDeadlineAfter(transferLimit);
        ASSERT_FALSE(stream->write({reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size()}).err);
        uint8_t byte[1];
        ioResult after = stream->read(byte);
        EXPECT_EQ(after.count, 0u);
        EXPECT_TRUE(after.err);
        EXPECT_FALSE(isEndOfData(after.err)) << "a reset, not an orderly end: " << after.err.text();
    }
    EXPECT_EQ(sender.process().errText(), "") << "refusals and bad frames are not logged";

    // The request's code is not looked at, and the same capability serves again and again.
    for (const std::string& code : {std::string("999999"), std::string()}) {
        streamOutcome got = receiver.fetch(record.Capability, code);
        EXPECT_EQ(got.failure, "");
        EXPECT_TRUE(got.response.OK);
        EXPECT_TRUE(got.body == content);
    }
    // Waits for two lines, one for each accepted request; the refused ones add none.
    sender.waitForLog("sent 1000 bytes via Direct at ", 2);
}

TEST(SendCommand, AReceiverThatDropsMidwayIsLoggedAndServingGoesOn) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    // Larger than every window between the two, so the sender is still writing at the reset.
    const std::string content = randomBytes(40 << 20, 9);
    writeFile(dir / "large.bin", content);
    sendProcess sender(relay, dir / "large.bin", dir.path().string(), {"--key", dir / "sender.key"});
    const transfer record = claimCode(relay.coordinator(), sender.code());
    testReceiver receiver(dir / "receiver.key");
    ASSERT_TRUE(receiver.connect(record));

    // The exchange is done by hand on a raw stream because fetch() reads the body to its end,
    // while this test has to stop in the middle.
    auto stream = receiver.rawStream();
    ASSERT_TRUE(stream);
    stream->setDeadlineAfter(transferLimit);
    ASSERT_FALSE(wire::writeFrame(*stream, wire::streamRequest{record.Capability, ""}));
    wire::streamResponse response;
    ASSERT_FALSE(wire::readFrame(*stream, response));
    ASSERT_TRUE(response.OK);
    std::string some(65536, '\0');
    // Reads 64 KiB of the 40 MiB, which proves that the body was under way before the reset.
    ASSERT_FALSE(readFull(*stream, {reinterpret_cast<uint8_t*>(some.data()), some.size()}));
    EXPECT_TRUE(some == content.substr(0, some.size()));
    // A reset abandons the stream at once, so the sender's pending writes fail instead of running
    // on to the end of the file.
    stream->reset();
    const std::string log = sender.waitForLog("transfer failed: ");
    EXPECT_EQ(countOf(log, "transfer failed: "), 1) << log;
    // A transfer that breaks off must be logged as failed only, without a success line as well.
    EXPECT_EQ(countOf(log, "sent "), 0) << log;

    // The same connection is used again: resetting one stream leaves it usable for the next.
    streamOutcome got = receiver.fetch(record.Capability);
    EXPECT_EQ(got.failure, "");
    EXPECT_TRUE(got.body == content);
    sender.waitForLog("sent " + std::to_string(content.size()) + " bytes via Direct at ");
}

TEST(SendCommand, AnEmptyFileAndAFileGoneAfterTheCode) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    scratchDir dir;
    writeFile(dir / "empty.bin", "");
    sendProcess sender(relay, dir / "empty.bin", dir.path().string(), {"--key", dir / "sender.key"});
    EXPECT_EQ(sender.sha256(), emptySha256);
    const transfer record = claimCode(relay.coordinator(), sender.code());
    testReceiver receiver(dir / "receiver.key");
    ASSERT_TRUE(receiver.connect(record));

    streamOutcome got = receiver.fetch(record.Capability);
    EXPECT_EQ(got.failure, "");
    EXPECT_TRUE(got.response.OK);
    EXPECT_EQ(got.response.Size, 0);
    EXPECT_EQ(got.response.SHA256, emptySha256);
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(got.completionSha256, emptySha256);
    // An empty body must still give a plain 0.00 rate, not the nan or inf that dividing by an
    // unmeasured time could print.
    const std::string log = sender.waitForLog("sent 0 bytes via Direct at 0.00 MB/s");
    EXPECT_EQ(countOf(log, "sent 0 bytes via Direct at 0.00 MB/s\n"), 1) << log;

    // The sender is still running and has served this file once. The next request shows that it
    // opens the file anew for each receiver and answers a failure with a refusal carrying the
    // error, not with a reset.
    std::filesystem::remove(dir / "empty.bin");
    got = receiver.fetch(record.Capability);
    EXPECT_EQ(got.failure, "");
    EXPECT_FALSE(got.response.OK);
    EXPECT_EQ(got.response.Error, "open " + (dir / "empty.bin") + ": no such file or directory");
}

TEST(SendCommand, ArgumentAndFileErrorsEndItBeforeAnyNetworkActivity) {
    scratchDir dir;
    writeFile(dir / "f.bin", "x");
    std::filesystem::create_symlink(dir / "f.bin", dir / "link");
    // No relay is started in this test, so the address only has to be well formed.
    const std::string relay = "/ip4/127.0.0.1/tcp/1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
    // Some rows pin down details of the parsing. A bare word ends the flags, so those after it
    // count as not given, and an empty "--relay=" counts as missing. One dash works like two. A
    // single file fails at "open", several at "lstat", because several are first walked for an
    // archive. That walk leaves out links, so the same link twice gives no files rather than a
    // duplicate.
    struct testCase {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"no flags", {}, "--file and --relay are required"},
        {"no relay", {"--file", dir / "f.bin"}, "--file and --relay are required"},
        {"empty relay", {"--file", dir / "f.bin", "--relay="}, "--file and --relay are required"},
        {"bare word first",
         {dir / "f.bin", "--file", dir / "f.bin", "--relay", relay},
         "--file and --relay are required"},
        {"missing file",
         {"--file", dir / "missing.bin", "-relay", relay},
         "open " + (dir / "missing.bin") + ": no such file or directory"},
        {"missing among several",
         {"--file", dir / "f.bin", "--file", dir / "missing.bin", "--relay", relay},
         "lstat " + (dir / "missing.bin") + ": no such file or directory"},
        {"links only",
         {"--file", dir / "link", "--file", dir / "link", "--relay", relay},
         "archive has no files"},
        {"one name twice",
         {"--file", dir / "f.bin", "--file", dir / "f.bin", "--relay", relay},
         "duplicate archive path"},
        {"compress one file",
         {"--file", dir / "f.bin", "--compress", "--relay", relay},
         "--compress applies to several files or a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key flag comes before the row's own arguments, so it is parsed even when a bare word
        // ends the flags. That gives the missing key file below its meaning: the path was known,
        // but nothing got as far as creating it.
        std::vector<std::string> argv{moravineBinary(), "send", "--key", dir / "sender.key"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        processResult r = runProcess(argv, processStartLimit, dir.path().string());
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(lastLogMessage(r.err), c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(dir / "sender.key")) << "no host was built";
    }
    processResult r =
        runProcess({moravineBinary(), "send", "--bogus"}, processStartLimit, dir.path().string());
    EXPECT_EQ(r.exitCode, 1);
    // Only the name of the unknown flag is required in the message; the wording around it is left
    // open.
    EXPECT_NE(lastLogMessage(r.err).find("bogus"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace moravine::testing
