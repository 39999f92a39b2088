// The synchronous pipe under live uploads: writes wait for the reader, closes reach the other
// end with their errors, concurrent writes never interleave.

#include "src/sync/pipe.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace moravine {
namespace {

// The span only borrows the text's storage, so the string must stay alive until the write using it
// returns. Literals last for the whole program, and the long strings below outlive the threads
// that write them.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reads until the end or an error, `chunk` bytes at a time.
std::pair<std::string, error> drain(pipeReader& reader, size_t chunk) {
    std::string got;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        ioResult r = reader.read(buffer);
        // Bytes are kept before the error is looked at, so a read that brings both data and an
        // ending loses nothing.
        got.append(reinterpret_cast<const char*>(buffer.data()), r.count);
        if (r.err) return {got, r.err};
    }
}

TEST(Pipe, WriteReturnsOnceTheReaderTookEveryByte) {
    auto [reader, writer] = makePipe();
    // The write needs its own thread: it blocks until all 11 bytes are taken, and the reads that
    // take them happen below on this one.
    auto written = std::async(std::launch::async, [w = writer] { return w->write(bytesOf("hello, pipe")); });
    // Nothing is buffered: the write is still waiting after the first small read.
    uint8_t small[4];
    ioResult first = reader->read(small);
    ASSERT_FALSE(first.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), first.count), "hell");
    // Four of 11 bytes are gone and seven are outstanding, so the future must still be unready
    // when the 50 ms run out.
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    uint8_t rest[16];
    ioResult second = reader->read(rest);
    ASSERT_FALSE(second.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), second.count), "o, pipe");
    ioResult done = written.get();
    EXPECT_EQ(done.count, 11u);
    EXPECT_FALSE(done.err);
}

TEST(Pipe, ClosingTheWriterEndsTheDataOrFailsTheReader) {
    {
        auto [reader, writer] = makePipe();
        std::thread t([w = writer] {
            EXPECT_EQ(w->write(bytesOf("abc")).count, 3u);
            EXPECT_EQ(w->write(bytesOf("defg")).count, 4u);
            w->close();
        });
        // Draining has to come before the join, because the writes only finish while somebody
        // reads. The second write has four bytes, so 3-byte reads cannot take it in one go.
        auto [got, err] = drain(*reader, 3);
        t.join();
        EXPECT_EQ(got, "abcdefg");
        EXPECT_TRUE(isEndOfData(err));
        EXPECT_EQ(writer->write(bytesOf("x")).err.text(), "io: read/write on closed pipe");
    }
    {
        auto [reader, writer] = makePipe();
        writer->close(error("upload broke"));
        writer->close();  // the first close counts
        auto [got, err] = drain(*reader, 8);
        EXPECT_EQ(got, "");
        EXPECT_EQ(err.text(), "upload broke");
    }
}

TEST(Pipe, ClosingTheReaderFailsPendingAndLaterWrites) {
    struct testCase {
        const char* name;
        error why;
        std::string want;
    } cases[] = {
        {"with an error", error("agent stopped"), "agent stopped"},
        {"without one", error(), "io: read/write on closed pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [reader, writer] = makePipe();
        auto pending = std::async(std::launch::async, [w = writer] { return w->write(bytesOf("blocked")); });
        uint8_t two[2];
        // Taking two of the seven bytes proves that the write is under way before the close.
        // Otherwise the close could win the race and the count would be 0, not 2.
        EXPECT_EQ(reader->read(two).count, 2u);
        reader->close(c.why);
        ioResult r = pending.get();
        EXPECT_EQ(r.count, 2u);
        EXPECT_EQ(r.err.text(), c.want);
        EXPECT_EQ(writer->write(bytesOf("later")).err.text(), c.want);
        // The reason given to close is meant for the writing side. The reader's own later reads
        // report the plain closed text in both cases.
        EXPECT_EQ(reader->read(two).err.text(), "io: read/write on closed pipe");
    }
}

TEST(Pipe, ConcurrentWritesArriveWholeOneAfterTheOther) {
    auto [reader, writer] = makePipe();
    const std::string a(100000, 'a');
    const std::string b(100000, 'b');
    std::thread ta([&, w = writer] { EXPECT_FALSE(w->write(bytesOf(a)).err); });
    std::thread tb([&, w = writer] { EXPECT_FALSE(w->write(bytesOf(b)).err); });
    std::string got;
    std::vector<uint8_t> buffer(777);
    // Nobody closes this pipe, so the loop ends by counting 200000 bytes.
    while (got.size() < a.size() + b.size()) {
        ioResult r = reader->read(buffer);
        ASSERT_FALSE(r.err);
        got.append(reinterpret_cast<const char*>(buffer.data()), r.count);
    }
    ta.join();
    tb.join();
    // Either thread may get in first, so both orders pass, but one byte out of place fails both
    // comparisons.
    EXPECT_TRUE(got == a + b || got == b + a);
}

}  // namespace
}  // namespace moravine
