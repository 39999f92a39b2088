/*
 * Checks how stream ends are classified, how readFull and readFullCounted fill a buffer from
 * uneven readers, and how the in-memory test streams behave. The first tests pin the error values
 * that the later ones rely on: an end before any byte stays EOF, while an end after some bytes
 * turns into unexpected EOF. Two local readers add cases at the edge of the read contract, one
 * repeating a fixed answer forever and one handing over bytes and an error in a single result.
 * Each test builds its own readers and buffers, so they can run in any order.
 */
#include "src/util/io.hpp"
#include "tests/support/memory_stream.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include <array>
#include <vector>

namespace moravine {
namespace {

// Answers every read with a fixed result, without touching the buffer.
class scriptedReader : public byteReader {
public:
    explicit scriptedReader(ioResult answer) : answer_(std::move(answer)) {}
    ioResult read(std::span<uint8_t>) override {
        ++calls;
        // Returned as a copy, so the answer never runs out and a caller that loops on it has to
        // stop by itself.
        return answer_;
    }
    size_t calls = 0;

private:
    ioResult answer_;
};

// Delivers its bytes together with an error on the same call.
class bytesWithErrorReader : public byteReader {
public:
    bytesWithErrorReader(std::vector<uint8_t> bytes, error err)
        : bytes_(std::move(bytes)), err_(std::move(err)) {}
    ioResult read(std::span<uint8_t> buffer) override {
        size_t n = std::min(buffer.size(), bytes_.size());
        std::copy_n(bytes_.begin(), n, buffer.begin());
        // Dropping what was delivered lets a small buffer drain the bytes over several calls; err_
        // comes with each of them, and alone once nothing is left.
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(n));
        return {n, err_};
    }

private:
    std::vector<uint8_t> bytes_;
    error err_;
};

TEST(ByteStreams, EndOfDataIsRecognisedOnlyUnwrapped) {
    EXPECT_EQ(endOfData().text(), "EOF");
    EXPECT_TRUE(isEndOfData(endOfData()));
    EXPECT_TRUE(isEndOfData(error::fromCode(boost::asio::error::eof)));
    EXPECT_FALSE(isEndOfData(endOfData().wrap("read header")));
    EXPECT_FALSE(isEndOfData(unexpectedEnd()));
    EXPECT_FALSE(isEndOfData(error()));
    EXPECT_FALSE(isEndOfData(error::fromCode(boost::asio::error::connection_reset)));
    EXPECT_EQ(unexpectedEnd().text(), "unexpected EOF");
}

TEST(ByteStreams, EndsAreToldApartByTheirCodesNotTheirTexts) {
    // The same words without the code are someone else's error.
    EXPECT_FALSE(isEndOfData(error("EOF")));
    EXPECT_FALSE(isUnexpectedEnd(error("unexpected EOF")));
    EXPECT_TRUE(isUnexpectedEnd(unexpectedEnd()));
    // The wrapped error still carries the code, as checked below, so a matching code alone is not
    // enough for this predicate.
    EXPECT_FALSE(isUnexpectedEnd(unexpectedEnd().wrap("gzip")));
    EXPECT_FALSE(isUnexpectedEnd(endOfData()));
    EXPECT_FALSE(isUnexpectedEnd(error()));
    // A wrapped end keeps its code for callers that look through the prefix.
    EXPECT_EQ(unexpectedEnd().wrap("gzip").code(), ioErrc::unexpectedEnd);
    EXPECT_EQ(unexpectedEnd().wrap("gzip").text(), "gzip: unexpected EOF");
    EXPECT_EQ(shortWrite().code(), ioErrc::shortWrite);
    EXPECT_EQ(shortWrite().text(), "short write");
}

TEST(ByteStreams, ReadFullGathersShortReads) {
    const auto source = testing::toBytes("0123456789");
    // With 3 bytes per read the seven arrive as 3, 3 and 1. Position 7 shows that nothing past the
    // buffer is consumed, even when one read could deliver all ten.
    for (size_t perRead = 1; perRead <= source.size(); ++perRead) {
        SCOPED_TRACE(perRead);
        testing::memoryReader reader(source, perRead);
        std::array<uint8_t, 7> buffer{};
        auto r = readFullCounted(reader, buffer);
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(r.count, buffer.size());
        EXPECT_EQ(testing::toText(buffer), "0123456");
        EXPECT_EQ(reader.position(), 7u);
    }
}

TEST(ByteStreams, ReadFullReportsHowTheStreamEnded) {
    struct {
        std::string name;
        std::string data;
        error ending;
        size_t count;
        std::string expected;
    } cases[] = {
        {"nothing before the end", "", endOfData(), 0, "EOF"},
        {"end after some bytes", "abc", endOfData(), 3, "unexpected EOF"},
        {"failure before any byte", "", error("stream reset"), 0, "stream reset"},
        {"failure after some bytes", "ab", error("stream reset"), 2, "stream reset"},
        {"asio end of file", "a", error::fromCode(boost::asio::error::eof), 1, "unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte per read keeps the ending apart from the data: "abc" gives three good reads,
        // then the ending with 3 of 8 bytes filled.
        testing::memoryReader reader(c.data, 1, c.ending);
        std::array<uint8_t, 8> buffer{};
        auto r = readFullCounted(reader, buffer);
        EXPECT_EQ(r.count, c.count);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err.text(), c.expected);
        EXPECT_EQ(isEndOfData(r.err), c.expected == "EOF");
        // Once drained, the next attempt sees the stream's ending straight away.
        EXPECT_EQ(readFull(reader, buffer).text(), isEndOfData(c.ending) ? "EOF" : c.ending.text());
    }
}

TEST(ByteStreams, ReadFullKeepsBytesThatArriveWithTheFinalError) {
    bytesWithErrorReader reader(testing::toBytes("abcd"), endOfData());
    std::array<uint8_t, 4> buffer{};
    // All four requested bytes arrived, so the end reported in the same result does not count as a
    // failure.
    EXPECT_FALSE(readFull(reader, buffer));
    EXPECT_EQ(testing::toText(buffer), "abcd");
}

TEST(ByteStreams, ReadFullOfNothingReadsNothing) {
    testing::memoryReader reader("abc");
    EXPECT_FALSE(readFull(reader, std::span<uint8_t>()));
    EXPECT_EQ(reader.calls(), 0u);
}

TEST(ByteStreams, ReadFullGivesUpOnBrokenReaders) {
    std::array<uint8_t, 4> buffer{};
    scriptedReader silent(ioResult{0, {}});
    auto err = readFull(silent, buffer);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "multiple Read calls return no data or error");
    // An empty result without an error is retried, but only up to 100 reads, so a stuck reader
    // cannot hang the caller.
    EXPECT_EQ(silent.calls, 100u);

    // Claims 5 bytes for a buffer of 4; adding such a count unchecked would move the fill position
    // past the end of the span.
    scriptedReader boastful(ioResult{buffer.size() + 1, {}});
    EXPECT_TRUE(readFull(boastful, buffer));
}

TEST(MemoryStreams, WritersRecordEachWriteAndMisbehaveOnRequest) {
    testing::recordingWriter recorder;
    recorder.write(testing::toBytes("ab"));
    recorder.write(testing::toBytes("c"));
    ASSERT_EQ(recorder.writes().size(), 2u);
    EXPECT_EQ(testing::toText(recorder.bytes()), "abc");

    testing::faultyWriter failing(1, error("broken pipe"));
    EXPECT_FALSE(failing.write(testing::toBytes("ok")).err);
    auto r = failing.write(testing::toBytes("no"));
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.err.text(), "broken pipe");

    // Two bytes are held back: 3 of 5 are accepted with no error set, so only the count tells the
    // caller about the loss.
    testing::faultyWriter shortWriter(0, error(), 2);
    r = shortWriter.write(testing::toBytes("12345"));
    EXPECT_EQ(r.count, 3u);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(testing::toText(shortWriter.accepted().bytes()), "123");
}

}  // namespace
}  // namespace moravine
