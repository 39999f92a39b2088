// The reader that runs a source ahead of its consumer: order and ending across ring wraps, a
// limit that leaves the rest of the source unread, a trickling source followed at once, and a
// stop that wakes a thread blocked in its source.

#include "src/sync/read_ahead_reader.hpp"
#include "src/sync/pipe.hpp"
#include "tests/support/memory_stream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace moravine {
namespace {

using testing::memoryReader;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 251);
    return bytes;
}

readAheadReader::options ring(size_t pieceSize, size_t pieces, std::optional<int64_t> limit = std::nullopt,
                              std::function<void()> interrupt = {}) {
    readAheadReader::options o;
    o.pieceSize = pieceSize;
    o.pieces = pieces;
    o.limit = limit;
    o.interrupt = std::move(interrupt);
    return o;
}

// Takes everything, alternating lent pieces with copies into a small buffer.
std::pair<std::vector<uint8_t>, error> drain(readAheadReader& ahead) {
    std::vector<uint8_t> got;
    std::vector<uint8_t> small(7);
    for (bool lend = true;; lend = !lend) {
        if (lend) {
            auto p = ahead.lend();
            EXPECT_LE(p.bytes.size(), 64u);
            got.insert(got.end(), p.bytes.begin(), p.bytes.end());
            if (p.err) return {got, p.err};
        } else {
            ioResult r = ahead.read(small);
            got.insert(got.end(), small.begin(), small.begin() + static_cast<ptrdiff_t>(r.count));
            if (r.err) return {got, r.err};
        }
    }
}

TEST(ReadAheadReader, BytesThenTheSourcesEndingInOrder) {
    struct caseT {
        const char* name;
        size_t size;
        size_t perRead;
        error ending;
    };
    const caseT cases[] = {
        {"empty", 0, 5, endOfData()},
        {"many ring wraps, odd reads", 10000, 13, endOfData()},
        {"reads larger than a piece", 5000, 1000, endOfData()},
        {"error after the bytes", 3001, 97, error("stream reset")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = pattern(c.size);
        memoryReader source(bytes, c.perRead, c.ending);
        readAheadReader ahead(source, ring(64, 3));
        auto [got, err] = drain(ahead);
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(err.text(), c.ending.text());
        EXPECT_EQ(ahead.passed(), static_cast<int64_t>(c.size));
        // The ending repeats without touching the source again.
        const size_t calls = source.calls();
        EXPECT_EQ(ahead.lend().err.text(), c.ending.text());
        EXPECT_EQ(source.calls(), calls);
    }
}

TEST(ReadAheadReader, LimitLeavesTheRestOfTheSourceUnread) {
    const auto bytes = pattern(1000);
    memoryReader source(bytes, 33);
    readAheadReader ahead(source, ring(64, 2, 600));
    auto [got, err] = drain(ahead);
    EXPECT_TRUE(isEndOfData(err));
    EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 600));
    // The consumer reads on where the limit stopped.
    EXPECT_EQ(source.position(), 600u);
    uint8_t next = 0;
    EXPECT_EQ(source.read({&next, 1}).count, 1u);
    EXPECT_EQ(next, bytes[600]);
}

TEST(ReadAheadReader, TricklingSourceIsHandedOnAtOnce) {
    auto [reader, writer] = makePipe();
    readAheadReader ahead(*reader, ring(1024, 3));
    const std::string first = "first part";
    // The pipe's write returns once the reading thread took the bytes; they must reach the
    // consumer while the source still waits for more, not when a piece fills up.
    ASSERT_FALSE(writer->write({reinterpret_cast<const uint8_t*>(first.data()), first.size()}).err);
    auto p = ahead.lend();
    ASSERT_FALSE(p.err);
    EXPECT_EQ(std::string(p.bytes.begin(), p.bytes.end()), first);
    writer->close();
    EXPECT_TRUE(isEndOfData(ahead.lend().err));
}

TEST(ReadAheadReader, StopWakesAThreadBlockedInTheSource) {
    auto [reader, writer] = makePipe();
    std::promise<void> interrupted;
    auto ahead =
        std::make_unique<readAheadReader>(*reader, ring(1024, 2, std::nullopt, [r = reader, &interrupted] {
            r->close(error("reader gone"));
            interrupted.set_value();
        }));
    const std::string some = "some bytes";
    ASSERT_FALSE(writer->write({reinterpret_cast<const uint8_t*>(some.data()), some.size()}).err);
    // The consumer leaves with bytes unread and the thread waiting in the pipe for more.
    ahead.reset();
    interrupted.get_future().get();
    const std::string more = "more";
    EXPECT_EQ(writer->write({reinterpret_cast<const uint8_t*>(more.data()), more.size()}).err.text(),
              "reader gone");
}

TEST(ReadAheadReader, StopWhileTheRingIsFullNeedsNoInterrupt) {
    const auto bytes = pattern(100000);
    memoryReader source(bytes, 4096);
    readAheadReader ahead(source, ring(256, 2));
    auto p = ahead.lend();
    ASSERT_FALSE(p.bytes.empty());
    ahead.stop();
    // Nothing beyond the ring was read, and nothing more is handed out.
    EXPECT_LE(source.position(), 512u);
    EXPECT_EQ(ahead.lend().err.text(), "read-ahead stopped");
}

}  // namespace
}  // namespace moravine
