// Upload sessions without sockets: range bookkeeping, the failure rule, the live reader
// hand-over, the tracked writers and the reader over a growing cache file.

#include "src/agent/local_upload.hpp"
#include "src/agent/local_upload_reader.hpp"
#include "src/agent/tracked_upload_writer.hpp"
#include "src/files/sha256_hasher.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace moravine::testing {
namespace {

// Drives localUpload directly and through its readers and writers, with threads in place of a
// browser or receiver. A trackedUploadWriter wraps either a liveUploadWriter or a
// positionalFileWriter, and its writes advance the upload's ranges and digest; a reader on another
// thread consumes the same bytes. The state both sides share is guarded by the upload's mu, which
// the tests take before touching its fields, and a change to it is announced through changed.
// Cached uploads need createCacheFile before anything opens or writes the file.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string sha256Of(std::string_view text) {
    sha256Hasher h;
    h.update(bytesOf(text));
    return h.hexDigest();
}

TEST(LocalUpload, RangesStaySortedAndMerged) {
    struct step {
        byteRange add;
        std::vector<byteRange> want;
        int64_t contiguous;
    };
    // The steps build on each other, so each expected list includes what earlier steps added. Ends
    // are exclusive: 10-20 and 0-10 touch and become 0-20. The last step, 29-45, overlaps 0-30 and
    // swallows 40-41, leaving the single range 0-45. The contiguous count is the end of the range
    // that starts at 0, or 0 while there is none.
    const std::vector<step> steps = {
        {{10, 20}, {{10, 20}}, 0},
        {{0, 10}, {{0, 20}}, 20},
        {{25, 30}, {{0, 20}, {25, 30}}, 20},
        {{5, 15}, {{0, 20}, {25, 30}}, 20},  // an overlapping resend changes nothing
        {{40, 41}, {{0, 20}, {25, 30}, {40, 41}}, 20},
        {{20, 25}, {{0, 30}, {40, 41}}, 30},
        {{29, 45}, {{0, 45}}, 45},
    };
    localUpload u;
    for (const step& s : steps) {
        SCOPED_TRACE(std::to_string(s.add.start) + "-" + std::to_string(s.add.end));
        u.addRange(s.add.start, s.add.end);
        EXPECT_EQ(u.ranges, s.want);
        EXPECT_EQ(u.contiguousBytes(), s.contiguous);
    }
}

TEST(LocalUpload, CoversNeedsOneRangeFromZero) {
    localUpload u;
    EXPECT_TRUE(u.covers(0)) << "an empty file is covered by no bytes at all";
    EXPECT_FALSE(u.covers(1));
    u.addRange(0, 10);
    u.addRange(12, 20);
    EXPECT_FALSE(u.covers(20)) << "a gap, although 18 bytes are there";
    EXPECT_FALSE(u.covers(10)) << "bytes beyond a gap still make two ranges";
    u.addRange(10, 12);
    EXPECT_TRUE(u.covers(20));
    EXPECT_FALSE(u.covers(21));
}

TEST(LocalUpload, TheFirstFailureSticksAndEndsALiveReader) {
    auto u = newLiveUpload(1, 0, transfer{});
    auto reader = u->takeLiveReader();
    ASSERT_TRUE(reader);
    EXPECT_EQ(u->takeLiveReader().err().text(), "live transfer has already been opened");
    // An empty error is not a failure: it must leave the upload open for the first real one, which
    // is then kept over any later one.
    u->fail(error());
    EXPECT_EQ(u->failed, "");
    u->fail(error("client went away"));
    u->fail(error("later"));
    EXPECT_EQ(u->failed, "client went away");
    uint8_t buffer[4];
    EXPECT_EQ((*reader)->read(buffer).err.text(), "client went away");

    // A default-constructed upload has no live stream, so taking a reader is an error, while
    // closing the writer does nothing and reports none.
    localUpload cached;
    EXPECT_EQ(cached.takeLiveReader().err().text(), "live stream is unavailable");
    EXPECT_FALSE(cached.closeLiveWriter());
}

TEST(LocalUpload, LiveWritesReachTheReaderAndTheDigestInOrder) {
    auto u = newLiveUpload(1, 0, transfer{});
    auto reader = *u->takeLiveReader();
    // The three-byte buffer is smaller than either write, so the text has to be pieced together
    // over several reads. Bytes are appended before the error is checked, so any that arrive
    // together with the end are kept.
    auto received = std::async(std::launch::async, [reader] {
        std::string got;
        uint8_t buffer[3];
        for (;;) {
            ioResult r = reader->read(buffer);
            got.append(reinterpret_cast<char*>(buffer), r.count);
            if (r.err) return got;
        }
    });
    liveUploadWriter destination(u);
    trackedUploadWriter tracked(u, destination, 0);
    EXPECT_FALSE(tracked.write(bytesOf("hello ")).err);
    EXPECT_FALSE(tracked.write(bytesOf("world")).err);
    // Closing the writer gives the reader its end; the loop above leaves only on an error, so
    // received.get() relies on this call.
    EXPECT_FALSE(u->closeLiveWriter());
    EXPECT_EQ(received.get(), "hello world");
    std::lock_guard lock(u->mu);
    EXPECT_EQ(u->contiguousBytes(), 11);
    EXPECT_EQ(u->liveHash->currentHexDigest(), sha256Of("hello world"));
}

TEST(LocalUpload, AReaderWaitsForContiguousBytesThenTheFinalization) {
    scratchDir dir;
    const auto path = dir.path() / "1.wire";
    auto u = std::make_shared<localUpload>();
    ASSERT_FALSE(u->createCacheFile(path, O_CREAT | O_TRUNC));
    // The reader gets its own read-only handle on the path, which exists only because
    // createCacheFile ran first.
    auto readFile = std::make_shared<fileHandle>(fileHandle::open(path, O_RDONLY).value());
    localUploadReader reader(u, readFile);

    auto whole = std::async(std::launch::async, [&reader] {
        std::string got;
        uint8_t buffer[5];
        for (;;) {
            ioResult r = reader.read(buffer);
            got.append(reinterpret_cast<char*>(buffer), r.count);
            if (r.err) return std::make_pair(got, r.err);
        }
    });
    // The second half arrives first: nothing can be read until the first half is there.
    positionalFileWriter second(u, 6);
    // The tracked offset must equal the file writer's: one says where bytes are recorded, the
    // other where they land. Here 6-11 is recorded while the contiguous count stays 0, so the
    // reader keeps waiting.
    trackedUploadWriter trackedSecond(u, second, 6);
    EXPECT_FALSE(trackedSecond.write(bytesOf("world")).err);
    EXPECT_EQ(whole.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    positionalFileWriter first(u, 0);
    trackedUploadWriter trackedFirst(u, first, 0);
    EXPECT_FALSE(trackedFirst.write(bytesOf("hello ")).err);
    EXPECT_EQ(whole.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "all bytes read, but the end comes only with the finalization";
    {
        // Sets by hand what ends the wait; without the notification a reader already asleep might
        // not see the flag.
        std::lock_guard lock(u->mu);
        u->finalized = true;
        u->changed.notify_all();
    }
    auto [got, err] = whole.get();
    EXPECT_EQ(got, "hello world");
    EXPECT_TRUE(isEndOfData(err));

    // Starts at offset 11, past the last byte, so its first read has nothing to deliver and
    // depends on how the upload ends. The flag is cleared before that read starts, or it would
    // report a normal end instead of the failure.
    localUploadReader failing(u, readFile, 11);
    {
        std::lock_guard lock(u->mu);
        u->finalized = false;
    }
    auto failed = std::async(std::launch::async, [&failing] {
        uint8_t buffer[5];
        return failing.read(buffer);
    });
    u->fail(error("disk full"));
    EXPECT_EQ(failed.get().err.text(), "disk full");
}

TEST(LocalUpload, AReaderWaitingOnAStalledUploadEndsWithItsContext) {
    scratchDir dir;
    const auto path = dir.path() / "2.wire";
    auto u = std::make_shared<localUpload>();
    ASSERT_FALSE(u->createCacheFile(path, O_CREAT | O_TRUNC));
    auto ctx = context::withCancel(context::background());
    // Unlike the readers above, this one is given a context, and cancelling it ends only this
    // read.
    localUploadReader reader(u, std::make_shared<fileHandle>(fileHandle::open(path, O_RDONLY).value()), 0,
                             ctx);
    auto waiting = std::async(std::launch::async, [&reader] {
        uint8_t buffer[5];
        return reader.read(buffer);
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ctx->cancel();
    ioResult r = waiting.get();
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.err.text(), "context canceled");
    std::lock_guard lock(u->mu);
    EXPECT_EQ(u->failed, "") << "the upload itself goes on";
}

// The prefix digest follows the parts however they arrive: a part that extends the hashed
// prefix is hashed as it is written, parts beyond a gap are read back once the gap closes,
// and a part sent again over hashed bytes makes the file itself the authority.
TEST(LocalUpload, TheFinalDigestIsTheFilesWhateverTheOrderOfTheParts) {
    const std::string whole(3 * prefixDigestStep + 12345, 'x');
    std::string content = whole;
    // Since 7919 leaves 15 when divided by 26, the letters run a, p, e and so on, repeating every
    // 26 bytes; neighbouring bytes differ, so bytes shifted by a few places would change the
    // digest.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7919) % 26);
    const int64_t size = static_cast<int64_t>(content.size());
    // Division rounds down, so the last part is given as size - 2 * third to take in the
    // remainder.
    const int64_t third = size / 3;
    struct part {
        int64_t offset;
        int64_t length;
        char replaceWith = 0;  // a resend whose bytes differ from the first sending
    };
    // Parts are sent in the order listed. The resends overwrite bytes already written, for example
    // 10-110 with Z, so a digest taken only from the first sending would be wrong.
    struct {
        const char* name;
        std::vector<part> parts;
    } cases[] = {
        {"in order", {{0, third}, {third, third}, {2 * third, size - 2 * third}}},
        {"last first", {{2 * third, size - 2 * third}, {third, third}, {0, third}}},
        {"middle first", {{third, third}, {0, third}, {2 * third, size - 2 * third}}},
        {"a resend with other bytes over the hashed prefix",
         {{0, third}, {third, size - third}, {10, 100, 'Z'}}},
        {"a resend inside the next part",
         {{0, third}, {third, third}, {third + 5, 50, 'Q'}, {2 * third, size - 2 * third}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratchDir dir;
        auto u = std::make_shared<localUpload>();
        ASSERT_FALSE(u->createCacheFile(dir.path() / "u.wire", O_CREAT | O_TRUNC));
        std::string expected = content;
        for (const part& p : c.parts) {
            std::string bytes = content.substr(static_cast<size_t>(p.offset), static_cast<size_t>(p.length));
            if (p.replaceWith) bytes.assign(bytes.size(), p.replaceWith);
            // Applies the parts to a copy in the same order, so the later sending wins just as it
            // does in the file.
            expected.replace(static_cast<size_t>(p.offset), bytes.size(), bytes);
            positionalFileWriter file(u, p.offset);
            trackedUploadWriter tracked(u, file, p.offset);
            // In pieces, as a body arrives.
            for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
                const std::string_view piece = std::string_view(bytes).substr(at, 1 << 20);
                ASSERT_FALSE(tracked.write(bytesOf(piece)).err);
            }
        }
        std::string registered;
        // The callback receives the computed digest and returns the transfer record; keeping a
        // copy lets the test compare it both with the expected bytes and with what waitFinal
        // reports.
        auto finalized = u->finalize(size, [&registered](const std::string& digest) -> result<transfer> {
            registered = digest;
            transfer t;
            t.SHA256 = digest;
            return t;
        });
        ASSERT_TRUE(finalized) << finalized.err().text();
        EXPECT_EQ(registered, sha256Of(expected));
        EXPECT_EQ(u->waitFinal().sha256, registered);
    }
}

}  // namespace
}  // namespace moravine::testing
