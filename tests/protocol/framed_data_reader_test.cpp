/*
 * Exercises reading a chunked body back as one continuous run of bytes. Most tests build chunks in
 * memory, with or without the end marker and a completion frame, and let a framedDataReader strip
 * the headers. That reader and readFrame share one underlying stream, so the body has to be read
 * to its end before the completion frame can be decoded, and the body reader must not take a byte
 * beyond the marker. The last tests put exchanges together from frames and chunks.
 */
#include "src/protocol/framed_data_reader.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/messages.hpp"
#include "tests/support/memory_stream.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace moravine::wire {
namespace {

using testing::memoryReader;
using testing::recordingWriter;
using testing::toBytes;
using testing::toText;

const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// A chunked body with the given payloads, the end marker and a completion frame.
std::vector<uint8_t> chunkedBody(const std::vector<std::string>& payloads, bool endMarker = true,
                                 bool completion = true) {
    // EXPECT is used here because the ASSERT macros return without a value and do not compile in a
    // function that returns one. No payload may be empty, since writing one produces the end
    // marker.
    recordingWriter w;
    for (const auto& p : payloads) {
        EXPECT_FALSE(writeDataChunk(w, toBytes(p)));
    }
    if (endMarker) {
        EXPECT_FALSE(writeDataChunk(w, {}));
    }
    if (completion) {
        EXPECT_FALSE(writeFrame(w, streamComplete{digest}));
    }
    return w.bytes();
}

// Reads through `reader` with buffers of `bufferSize` until it reports an error.
std::pair<std::string, error> drain(byteReader& reader, size_t bufferSize) {
    std::string out;
    // The size must not be 0: a read into an empty buffer returns no bytes and no error, so the
    // loop would never finish.
    std::vector<uint8_t> buffer(bufferSize);
    for (;;) {
        ioResult r = reader.read(buffer);
        // The bytes are appended before the error is looked at, so data delivered together with an
        // error is kept.
        out.append(buffer.begin(), buffer.begin() + static_cast<long>(r.count));
        if (r.err) return {out, r.err};
    }
}

TEST(FramedDataReader, JoinsPayloadsAtEverySplitAndLeavesTheCompletionFrame) {
    const std::vector<std::string> payloads = {"first chunk", "x", "third, a little longer"};
    const std::string joined = std::accumulate(payloads.begin(), payloads.end(), std::string());
    auto bytes = chunkedBody(payloads);
    // A stray byte behind the completion frame. That it is the one byte remaining at the end shows
    // that neither reader went past its part.
    bytes.push_back('!');
    for (size_t perRead = 1; perRead <= 13; ++perRead) {
        // The chunks are 11, 1 and 22 bytes long, so these buffers are smaller than, equal to and
        // larger than a chunk.
        for (size_t bufferSize : {1, 2, 5, 11, 64}) {
            SCOPED_TRACE(std::to_string(perRead) + " per read, buffer " + std::to_string(bufferSize));
            memoryReader stream(bytes, perRead);
            framedDataReader reader(stream);
            auto [data, err] = drain(reader, bufferSize);
            EXPECT_TRUE(isEndOfData(err)) << err.text();
            EXPECT_EQ(data, joined);
            EXPECT_TRUE(reader.done());
            streamComplete complete;
            ASSERT_FALSE(readFrame(stream, complete));
            EXPECT_EQ(complete.SHA256, digest);
            EXPECT_EQ(stream.remaining(), 1u);
        }
    }
}

TEST(FramedDataReader, NeverReadsPastTheCurrentChunk) {
    memoryReader stream(chunkedBody({"abcdefgh", "ij"}));
    framedDataReader reader(stream);
    std::vector<uint8_t> small(3);
    std::vector<uint8_t> large(100);

    auto r = reader.read(small);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(toText(std::span(small).first(r.count)), "abc");
    // Three of eight bytes are taken, and the 5 left do not include the second chunk.
    EXPECT_EQ(reader.remaining(), 5u);

    r = reader.read(large);  // only the rest of the first chunk
    EXPECT_FALSE(r.err);
    EXPECT_EQ(toText(std::span(large).first(r.count)), "defgh");
    EXPECT_EQ(reader.remaining(), 0u);

    // A remaining count of 0 means the chunk is used up, not the body: this read takes the next
    // header and goes on with its payload.
    r = reader.read(large);
    EXPECT_EQ(toText(std::span(large).first(r.count)), "ij");
}

TEST(FramedDataReader, AfterTheEndMarkerReadsNothingMore) {
    memoryReader stream(chunkedBody({"data"}, true, true));
    framedDataReader reader(stream);
    auto [data, err] = drain(reader, 16);
    ASSERT_TRUE(isEndOfData(err));
    // The completion frame is still waiting in the stream, so a further read would eat into it.
    // Unchanged counters show that the reader remembers the end and does not ask again.
    const size_t calls = stream.calls();
    const size_t position = stream.position();
    std::vector<uint8_t> buffer(16);
    for (int i = 0; i < 3; ++i) {
        auto r = reader.read(buffer);
        EXPECT_EQ(r.count, 0u);
        EXPECT_TRUE(isEndOfData(r.err));
    }
    EXPECT_EQ(stream.calls(), calls);
    EXPECT_EQ(stream.position(), position);
}

TEST(FramedDataReader, EmptyBufferReturnsNothingWithoutTouchingTheStream) {
    memoryReader stream(chunkedBody({"data"}));
    framedDataReader reader(stream);
    // No bytes and no error is not the end of data. Not even the first header is fetched, as the
    // call count shows.
    auto r = reader.read({});
    EXPECT_EQ(r.count, 0u);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(stream.calls(), 0u);

    std::vector<uint8_t> two(2);
    ASSERT_EQ(reader.read(two).count, 2u);
    r = reader.read({});  // inside a chunk as well
    EXPECT_EQ(r.count, 0u);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(reader.remaining(), 2u);
}

TEST(FramedDataReader, LargestChunkInOneReadAndOversizedLengthRefused) {
    std::vector<uint8_t> payload(maxDataChunkSize);
    // Keeping the low byte of i * 31 gives a pattern that repeats only after 256 positions, for
    // example 23 at index 9, so data shifted by a few bytes would not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
    recordingWriter w;
    ASSERT_FALSE(writeDataChunk(w, payload));
    ASSERT_FALSE(writeDataChunk(w, {}));
    memoryReader stream(w.bytes());
    framedDataReader reader(stream);
    // The ten spare bytes would let a read run on into the end marker, yet the count has to stop
    // at the chunk's 4,194,304.
    std::vector<uint8_t> buffer(maxDataChunkSize + 10);
    auto r = reader.read(buffer);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.count, maxDataChunkSize);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin()));
    EXPECT_TRUE(isEndOfData(reader.read(buffer).err));

    // The header says 4,194,305, one over the maximum, and three payload bytes follow to show that
    // they stay unread.
    memoryReader hostile(std::vector<uint8_t>{0x00, 0x40, 0x00, 0x01, 1, 2, 3});
    framedDataReader bad(hostile);
    r = bad.read(buffer);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.err.text(), "invalid data chunk size");
    // The framing is lost: the same error again, and the payload is never read.
    EXPECT_EQ(bad.read(buffer).err.text(), "invalid data chunk size");
    EXPECT_EQ(hostile.position(), 4u);
}

TEST(FramedDataReader, StreamEndsAndFailures) {
    const auto full = chunkedBody({"abcdef", "gh"}, true, false);  // 4+6, 4+2, 4
    // In this layout 10 is the end of the first chunk, 12 lies inside the second header, and 7 and
    // 8 leave three and four payload bytes. An end on a chunk boundary is a plain EOF; one between
    // the start of a header and the end of its payload is unexpected.
    struct {
        std::string name;
        size_t keep;
        error ending;
        std::string data;
        std::string expected;
    } cases[] = {
        {"no chunk at all", 0, endOfData(), "", "EOF"},
        {"between chunks, no end marker", 10, endOfData(), "abcdef", "EOF"},
        {"inside the first header", 2, endOfData(), "", "unexpected EOF"},
        {"inside a later header", 12, endOfData(), "abcdef", "unexpected EOF"},
        {"at the start of a payload", 4, endOfData(), "", "unexpected EOF"},
        {"inside a payload", 7, endOfData(), "abc", "unexpected EOF"},
        {"reset between chunks", 10, error("stream reset"), "abcdef", "stream reset"},
        {"reset inside a payload", 8, error("stream reset"), "abcd", "stream reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memoryReader stream(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(c.keep)), 3,
                            c.ending);
        framedDataReader reader(stream);
        auto [data, err] = drain(reader, 64);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(err.text(), c.expected);
        // The cases with a plain EOF are not done either, because the end marker never came. This
        // is what separates a cut stream from a complete body.
        EXPECT_FALSE(reader.done());
        if (c.expected != "EOF") {
            // Errors stick: framing cannot be recovered.
            std::vector<uint8_t> buffer(8);
            EXPECT_EQ(reader.read(buffer).err.text(), c.expected);
        }
    }
}

TEST(FramedDataReader, MissingEndMarkerMakesTheCompletionReadFail) {
    memoryReader stream(chunkedBody({"abc"}, false, false));
    framedDataReader reader(stream);
    auto [data, err] = drain(reader, 64);
    EXPECT_EQ(data, "abc");
    // The read itself looks like a normal end although the marker is missing. The failing
    // readFrame below is what reveals the cut.
    EXPECT_TRUE(isEndOfData(err));
    streamComplete complete;
    EXPECT_TRUE(readFrame(stream, complete));
}

TEST(TransferExchange, EmptyPlainBodyIsFollowedDirectlyByTheCompletion) {
    recordingWriter w;
    // With Streaming left false the body is not chunked, and as it is empty not even an end marker
    // stands between the two frames.
    ASSERT_FALSE(writeFrame(w, streamResponse{.OK = true, .Name = "empty", .SHA256 = digest}));
    ASSERT_FALSE(writeFrame(w, streamComplete{digest}));
    memoryReader stream(w.bytes());
    streamResponse response;
    ASSERT_FALSE(readFrame(stream, response));
    EXPECT_TRUE(response.OK);
    EXPECT_EQ(response.Size, 0);
    EXPECT_FALSE(response.Streaming);
    // Index 1 is the first frame's body, because a frame is written as prefix and then JSON. The
    // zero size is left out of the text and still decodes to 0 above.
    EXPECT_EQ(toText(w.writes()[1]), R"({"ok":true,"name":"empty","sha256":")" + digest + R"("})");
    streamComplete complete;
    ASSERT_FALSE(readFrame(stream, complete));
    EXPECT_EQ(complete.SHA256, digest);
    EXPECT_EQ(stream.remaining(), 0u);
}

TEST(TransferExchange, ChunkedExchangeEndToEnd) {
    // What a sending side puts on the stream for a streaming upload, read back as a receiver.
    recordingWriter w;
    ASSERT_FALSE(writeFrame(w, streamRequest{"cap", "000123"}));
    ASSERT_FALSE(writeFrame(
        w, streamResponse{.OK = true, .Name = "a.tar", .Encoding = "identity", .Streaming = true}));
    ASSERT_FALSE(writeDataChunk(w, toBytes("part one|")));
    ASSERT_FALSE(writeDataChunk(w, toBytes("part two")));
    ASSERT_FALSE(writeDataChunk(w, {}));
    ASSERT_FALSE(writeFrame(w, streamComplete{digest}));

    memoryReader stream(w.bytes(), 7);
    streamRequest request;
    ASSERT_FALSE(readFrame(stream, request));
    // The code is text, so its leading zeros survive.
    EXPECT_EQ(request.Code, "000123");
    streamResponse response;
    ASSERT_FALSE(readFrame(stream, response));
    ASSERT_TRUE(response.Streaming);
    // The Streaming flag tells the receiver to unwrap chunks. The body reader works on the same
    // stream and consumes the end marker, which leaves the completion frame next in line.
    framedDataReader body(stream);
    // With a buffer of 4, the chunks of 9 and 8 bytes come out as 4, 4, 1 and 4, 4, since a read
    // stops at the end of its chunk.
    auto [data, err] = drain(body, 4);
    EXPECT_TRUE(isEndOfData(err));
    EXPECT_EQ(data, "part one|part two");
    streamComplete complete;
    ASSERT_FALSE(readFrame(stream, complete));
    EXPECT_EQ(complete.SHA256, digest);
    EXPECT_EQ(stream.remaining(), 0u);
}

}  // namespace
}  // namespace moravine::wire
