/*
 * Checks how messages and data chunks are laid out as bytes and how reading them back fails. A
 * frame is a four-byte big-endian length followed by that many bytes of JSON; a chunk has the same
 * kind of header before raw payload, with length zero as the end marker. The tests compare
 * recorded writes with literal bytes, then feed those or hand-built bytes to a memory reader that
 * can split reads or end early. An error converts to true, so ASSERT_FALSE around a call means it
 * succeeded.
 */
#include "src/protocol/frame.hpp"
#include "src/protocol/messages.hpp"
#include "tests/support/memory_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moravine::wire {
namespace {

using testing::memoryReader;
using testing::recordingWriter;
using testing::toBytes;
using testing::toText;

const std::string digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Takes the first vector by value, so the append works on a copy and a prefix reused by the caller
// stays unchanged.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A response whose JSON encoding is exactly `size` bytes: {"ok":true,"name":"aaa..."}.
streamResponse responseOfSize(size_t size) {
    // The encoding with an empty name is 21 bytes and each 'a' adds exactly one, since it needs no
    // escaping. A size of 4096 therefore gives a name of 4075 characters. A size below 21 would
    // wrap the unsigned subtraction.
    const size_t overhead = std::string(R"({"ok":true,"name":""})").size();
    return streamResponse{.OK = true, .Name = std::string(size - overhead, 'a')};
}

TEST(WireFrame, RefusalIsPrefixedAndWrittenInTwoWrites) {
    recordingWriter w;
    ASSERT_FALSE(writeFrame(w, streamResponse{.OK = false, .Error = "invalid transfer permission"}));
    ASSERT_EQ(w.writes().size(), 2u);
    // 0x32 is 50, the length of the JSON alone; the four prefix bytes are not counted.
    EXPECT_EQ(w.writes()[0], (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x32}));
    EXPECT_EQ(toText(w.writes()[1]), R"({"ok":false,"error":"invalid transfer permission"})");
    EXPECT_EQ(w.writes()[1].size(), 50u);
}

TEST(WireFrame, CompletionFrameIs81Bytes) {
    recordingWriter w;
    ASSERT_FALSE(writeFrame(w, streamComplete{digest}));
    auto bytes = w.bytes();
    ASSERT_EQ(bytes.size(), 81u);
    // 0x4d is 77: 11 bytes up to the digest, 64 of digest and 2 closing bytes. The prefix brings
    // the frame to 81.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 0x4d}));
    EXPECT_EQ(toText(std::span(bytes).subspan(4)), R"({"sha256":")" + digest + R"("})");
}

TEST(WireFrame, RequestWithoutCodeHasOnlyTheCapability) {
    recordingWriter w;
    ASSERT_FALSE(writeFrame(w, streamRequest{"cap", ""}));
    // The explicit length 4 is needed because the literal starts with NUL bytes and would
    // otherwise give an empty string. 0x14 is 20, the size of the JSON with the empty code left
    // out.
    EXPECT_EQ(toText(w.bytes()), std::string("\0\0\0\x14", 4) + R"({"capability":"cap"})");
}

TEST(WireFrame, LargestFrameIsWrittenAndReadOneMoreIsRefused) {
    {
        recordingWriter w;
        streamResponse big = responseOfSize(maxFrameSize);
        ASSERT_FALSE(writeFrame(w, big));
        auto bytes = w.bytes();
        ASSERT_EQ(bytes.size(), 4 + maxFrameSize);
        // 0x00100000 is 1,048,576, so the limit applies to the body and the whole frame may be
        // four bytes longer.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
                  (std::vector<uint8_t>{0, 0x10, 0, 0}));
        memoryReader r(bytes);
        streamResponse back;
        auto err = readFrame(r, back);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(back.Name, big.Name);
    }
    {
        recordingWriter w;
        auto err = writeFrame(w, responseOfSize(maxFrameSize + 1));
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "frame too large");
        // The size is checked before the prefix goes out, so a refused message leaves no partial
        // frame on the stream.
        EXPECT_TRUE(w.writes().empty());
    }
    {
        // A prefix announcing 1,048,577 bytes is refused before any body byte is read.
        auto bytes =
            concat({0x00, 0x10, 0x00, 0x01}, toBytes(json::encode(responseOfSize(maxFrameSize + 1))));
        // The body is complete here, so stopping at position 4 comes from the length check and not
        // from running out of data.
        memoryReader r(bytes);
        streamResponse back;
        auto err = readFrame(r, back);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "invalid frame size");
        EXPECT_EQ(r.position(), 4u);
    }
}

TEST(WireFrame, InvalidLengthsAreRefusedWithoutReadingTheBody) {
    // The lengths are 0, 1,048,577, 16,777,216, 4,294,967,295 and 2,147,483,664. The last would be
    // negative as a signed 32-bit number, and a plausible 16 if its high byte were dropped.
    const std::vector<std::vector<uint8_t>> prefixes = {
        {0, 0, 0, 0}, {0, 0x10, 0, 1}, {0x01, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff}, {0x80, 0, 0, 0x10}};
    for (const auto& prefix : prefixes) {
        SCOPED_TRACE(::testing::PrintToString(prefix));
        memoryReader r(concat(prefix, toBytes(R"({"capability":"x"})")));
        streamRequest request;
        auto err = readFrame(r, request);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "invalid frame size");
        EXPECT_EQ(r.position(), 4u);
    }
}

TEST(WireFrame, AReaderMayAskForASmallerLimit) {
    constexpr size_t limit = 4096;
    // The limit is inclusive: 4095 and 4096 are read, 4097 is refused. The last size is one the
    // format itself allows, so its refusal comes from the caller's limit alone.
    struct testCase {
        size_t size;
        bool read;
    } cases[] = {{limit - 1, true}, {limit, true}, {limit + 1, false}, {maxFrameSize, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        recordingWriter w;
        ASSERT_FALSE(writeFrame(w, responseOfSize(c.size)));
        memoryReader r(w.bytes());
        streamResponse back;
        auto err = readFrame(r, back, limit);
        EXPECT_EQ(!err, c.read) << err.text();
        if (!c.read) {
            EXPECT_EQ(err.text(), "invalid frame size");
            EXPECT_EQ(r.position(), 4u) << "the body is not read";
        }
    }
    // A limit above the format's own changes nothing.
    memoryReader r(concat({0x00, 0x10, 0x00, 0x01}, std::vector<uint8_t>(maxFrameSize + 1, '{')));
    streamResponse back;
    EXPECT_EQ(readFrame(r, back, 2 * maxFrameSize).text(), "invalid frame size");
}

TEST(WireFrame, StreamEndsAndFailuresWhileReading) {
    // The frame has 4 bytes of prefix and 20 of JSON, so a keep of 10 ends the stream after 6 body
    // bytes.
    const auto frame = concat({0, 0, 0, 0x14}, toBytes(R"({"capability":"cap"})"));
    // A plain EOF is expected only when not one byte of the frame arrived; once part of it is
    // there, the same ending becomes an unexpected EOF. A stream reset keeps its own text in both
    // places.
    struct {
        std::string name;
        size_t keep;  // bytes of `frame` the stream delivers before it ends
        error ending;
        std::string expected;
    } cases[] = {
        {"nothing", 0, endOfData(), "EOF"},
        {"inside the prefix", 2, endOfData(), "unexpected EOF"},
        {"right after the prefix", 4, endOfData(), "unexpected EOF"},
        {"inside the body", 10, endOfData(), "unexpected EOF"},
        {"reset before anything", 0, error("stream reset"), "stream reset"},
        {"reset inside the body", 9, error("stream reset"), "stream reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memoryReader r(std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(c.keep)), 3,
                       c.ending);
        streamRequest request;
        auto err = readFrame(r, request);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), c.expected);
    }
}

// Passes reads through to a memoryReader and notes how far into the frame body each read's
// buffer reaches: the end of the buffer the frame reader has allocated so far.
class bufferProbe : public byteReader {
public:
    // Keeps a reference, so the wrapped reader must outlive the probe.
    explicit bufferProbe(memoryReader& inner) : inner_(inner) {}
    ioResult read(std::span<uint8_t> buffer) override {
        // While the prefix is still being read this unsigned subtraction wraps around; the value
        // is used only after the check below has ruled that out.
        const size_t received = inner_.position() - lengthPrefixSize;
        if (inner_.position() >= lengthPrefixSize) {
            // Bytes received plus the size requested give the end of the buffer, measured from the
            // start of the body. With 500,000 bytes received, a request for 500,000 more is within
            // the doubling rule and one byte more counts as an overreach.
            reach_ = std::max(reach_, received + buffer.size());
            // The buffer at most doubles what has arrived (or holds the first few KiB).
            if (received + buffer.size() > std::max(2 * received, frameBufferStart)) ++overreach_;
        }
        return inner_.read(buffer);
    }
    size_t reach() const { return reach_; }
    size_t overreach() const { return overreach_; }

private:
    memoryReader& inner_;
    size_t reach_ = 0;
    size_t overreach_ = 0;
};

TEST(WireFrame, TheBodyBufferGrowsWithTheBytesThatArriveNotWithThePrefix) {
    recordingWriter w;
    ASSERT_FALSE(writeFrame(w, responseOfSize(maxFrameSize)));
    const auto whole = w.bytes();
    // Half the body is 524,288 bytes, whose double is exactly the full frame size. The first two
    // cases must stay within the starting buffer although the prefix announces 1,048,576 bytes.
    struct {
        std::string name;
        size_t keep;     // bytes of the frame the stream delivers before it ends
        size_t perRead;  // bytes per read
        bool complete;
    } cases[] = {
        {"prefix only", lengthPrefixSize, 4096, false},
        {"prefix and a few bytes", lengthPrefixSize + 10, 3, false},
        {"half the body", lengthPrefixSize + maxFrameSize / 2, 65536, false},
        {"whole body in small reads", whole.size(), 1000, true},
        {"whole body at once", whole.size(), whole.size(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memoryReader inner(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(c.keep)),
                           c.perRead);
        bufferProbe probe(inner);
        auto body = readFrameBody(probe);
        EXPECT_EQ(probe.overreach(), 0u);
        const size_t arrived = c.keep - lengthPrefixSize;
        // The overreach count judges each read against what had arrived by then, while this bound
        // judges the whole run. A buffer sized from the prefix would reach 1,048,576 in the first
        // case and fail both.
        EXPECT_LE(probe.reach(), std::max(2 * arrived, frameBufferStart));
        if (c.complete) {
            ASSERT_TRUE(body);
            EXPECT_EQ(body->size(), maxFrameSize);
        } else {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.err().text(), "unexpected EOF");
        }
    }
}

TEST(WireFrame, BodiesThatAreNotTheMessageFail) {
    // These bodies get a correct length prefix, so the failure has to come from decoding: no JSON
    // at all, a missing brace, a number or an array in the wrong place, and text or a second
    // object behind the first.
    const std::vector<std::string> bodies = {
        "not json",          R"({"capability":"a")",   R"({"capability":5})",
        R"(["capability"])", R"({"capability":"a"}x)", R"({"capability":"a"}{"code":"1"})"};
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        recordingWriter w;
        // The text is framed as it is, which allows bodies that encoding a message would not
        // produce.
        ASSERT_FALSE(writeFrameBody(w, body));
        memoryReader r(w.bytes());
        streamRequest request;
        EXPECT_TRUE(readFrame(r, request));
        // The body is consumed in full even though decoding it fails.
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST(WireFrame, ReadsAtEverySplitAndStopsBehindTheFrame) {
    recordingWriter w;
    ASSERT_FALSE(writeFrame(w, streamRequest{"cap", "654321"}));
    ASSERT_FALSE(writeFrame(w, streamComplete{digest}));
    // Frames of 40 and 81 bytes plus 4 trailing ones give 125 split sizes. At 125 per read one
    // large request could swallow everything, so the 4 bytes left over show that the reader asks
    // for no more than the frame.
    const auto bytes = concat(w.bytes(), toBytes("rest"));
    for (size_t perRead = 1; perRead <= bytes.size(); ++perRead) {
        SCOPED_TRACE(perRead);
        memoryReader r(bytes, perRead);
        streamRequest request;
        ASSERT_FALSE(readFrame(r, request));
        EXPECT_EQ(request.Capability, "cap");
        EXPECT_EQ(request.Code, "654321");
        streamComplete complete;
        ASSERT_FALSE(readFrame(r, complete));
        EXPECT_EQ(complete.SHA256, digest);
        EXPECT_EQ(r.remaining(), 4u);
    }
}

TEST(WireFrame, WriteFailures) {
    {
        // The first argument is how many writes succeed before the failure: 0 hits the prefix, 1
        // hits the body.
        testing::faultyWriter w(0, error("stream reset"));
        auto err = writeFrame(w, streamComplete{digest});
        EXPECT_EQ(err.text(), "stream reset");
        EXPECT_EQ(w.calls(), 1u);  // the body is not attempted after the prefix failed
    }
    {
        testing::faultyWriter w(1, error("deadline exceeded"));
        auto err = writeFrame(w, streamComplete{digest});
        EXPECT_EQ(err.text(), "deadline exceeded");
        EXPECT_EQ(w.calls(), 2u);
    }
    {
        // The writer falls short without reporting an error, and writeFrame has to supply one;
        // otherwise a truncated frame would pass as written.
        testing::faultyWriter w(1, error());
        auto err = writeFrame(w, streamComplete{digest});
        EXPECT_EQ(err.text(), "short write");
    }
}

TEST(WireChunk, EndMarkerIsFourZeroBytes) {
    recordingWriter w;
    ASSERT_FALSE(writeDataChunk(w, {}));
    // The empty payload gets no write of its own. Since zero length means the end, an empty piece
    // of data cannot be sent as a chunk.
    ASSERT_EQ(w.writes().size(), 1u);
    EXPECT_EQ(w.writes()[0], (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(WireChunk, HeaderAndPayloadAreSeparateWrites) {
    recordingWriter w;
    ASSERT_FALSE(writeDataChunk(w, toBytes("hello")));
    ASSERT_EQ(w.writes().size(), 2u);
    EXPECT_EQ(w.writes()[0], (std::vector<uint8_t>{0, 0, 0, 5}));
    EXPECT_EQ(toText(w.writes()[1]), "hello");
}

TEST(WireChunk, LargestChunkIsWrittenOneMoreIsRefused) {
    // One byte over the limit of 4,194,304, which appears as 0x00400000 in the header checked
    // below.
    std::vector<uint8_t> payload(maxDataChunkSize + 1, 0x5a);
    recordingWriter w;
    auto err = writeDataChunk(w, payload);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "data chunk is too large");
    EXPECT_TRUE(w.writes().empty());

    ASSERT_FALSE(writeDataChunk(w, std::span(payload).first(maxDataChunkSize)));
    // The writer is reused, so indexes 0 and 1 belong to this chunk only because the refused one
    // wrote nothing.
    ASSERT_EQ(w.writes().size(), 2u);
    EXPECT_EQ(w.writes()[0], (std::vector<uint8_t>{0, 0x40, 0, 0}));
    EXPECT_EQ(w.writes()[1].size(), maxDataChunkSize);
}

TEST(WireChunk, WriteFailures) {
    const auto payload = toBytes("payload");
    {
        testing::faultyWriter w(0, error("stream reset"));
        EXPECT_EQ(writeDataChunk(w, payload).text(), "stream reset");
        EXPECT_EQ(w.calls(), 1u);
    }
    {
        testing::faultyWriter w(1, error("stream reset"));
        EXPECT_EQ(writeDataChunk(w, payload).text(), "stream reset");
    }
    {
        testing::faultyWriter w(1, error(), 3);
        EXPECT_EQ(writeDataChunk(w, payload).text(), "short write");
        // A header of 4 plus a payload of 7, less the 3 bytes withheld, makes 8, so the payload
        // write stopped after 4 bytes.
        EXPECT_EQ(w.accepted().bytes().size(), 4 + payload.size() - 3);
    }
}

}  // namespace
}  // namespace moravine::wire
