/*
 * Drives incomingBody from in-memory sources into recording or failing sinks. A body takes bytes
 * from its source up to an optional limit, hashes them as they came over the wire, decodes them if
 * asked and writes the result to the sink. The outcome, the digest and the whole flag together
 * tell the caller how the copy ended.
 */
#include "src/transfer/incoming_body.hpp"

#include "src/files/sha256_hasher.hpp"
#include "tests/support/gzip_bytes.hpp"
#include "tests/support/memory_stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace moravine {
namespace {

using testing::faultyWriter;
using testing::gzipBytes;
using testing::memoryReader;
using testing::recordingWriter;
using testing::toText;

std::string sha256Of(std::string_view text) {
    sha256Hasher h;
    h.update({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    return h.hexDigest();
}

// The body of a stream followed by what comes after it (a completion frame).
const std::string content = "the quick brown fox jumps over the lazy dog, again and again and again";

TEST(IncomingBody, CopiesHashesAndDecodesEachWay) {
    const std::string packed = gzipBytes(content);
    struct {
        const char* name;
        // This is all the source holds, including bytes behind the body; wireHashed below is the
        // part that belongs to the body and enters the digest.
        std::string wire;
        std::optional<int64_t> limit;
        bool decode;
        bool readAhead;
        std::string sinkGets;
        std::string wireHashed;
    } cases[] = {
        {"plain, read ahead, stops at its size", content + "TRAILER", int64_t(content.size()), false, true,
         content, content},
        {"plain, read directly, stops at its size", content + "TRAILER", int64_t(content.size()), false,
         false, content, content},
        {"to the source's end", content, std::nullopt, false, true, content, content},
        {"decoded, hashed before decoding", packed + "TRAILER", int64_t(packed.size()), true, true, content,
         packed},
        {"decoded, read directly", packed, std::nullopt, true, false, content, packed},
        {"empty", "", int64_t(0), false, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Single bytes split the gzip header and every other boundary, 7 gives uneven pieces, and
        // one more than the wire size offers everything at once, so the limit has to cut inside
        // what is available.
        for (size_t perRead : {size_t(1), size_t(7), c.wire.size() + 1}) {
            SCOPED_TRACE(perRead);
            memoryReader source(c.wire, perRead);
            incomingBody::options o;
            o.wireLimit = c.limit;
            o.decode = c.decode;
            o.readAhead = c.readAhead;
            // Declared before the body, which is given its address, so that it is destroyed after
            // the body.
            std::atomic<bool> whole{false};
            o.whole = &whole;
            incomingBody body(source, std::move(o));
            ASSERT_FALSE(body.start());
            recordingWriter sink;
            int64_t lastProgress = 0;
            incomingBody::outcome out =
                body.copyInto(sink, [&lastProgress](int64_t wireBytes) { lastProgress = wireBytes; });
            EXPECT_FALSE(out.err) << out.err.text();
            EXPECT_EQ(toText(sink.bytes()), c.sinkGets);
            EXPECT_EQ(out.written, static_cast<int64_t>(c.sinkGets.size()));
            // The two counts differ when decoding: written is the size of the decoded content,
            // wireBytes that of the packed input.
            EXPECT_EQ(out.wireBytes, static_cast<int64_t>(c.wireHashed.size()));
            EXPECT_EQ(body.digest(), sha256Of(c.wireHashed));
            EXPECT_TRUE(whole);
            if (!c.sinkGets.empty()) {
                EXPECT_GT(lastProgress, 0);
            }
            if (c.limit) {
                // What follows the body, here the 7 bytes of TRAILER, must still be in the source
                // for whoever reads next, even when reading ahead.
                EXPECT_EQ(source.remaining(), c.wire.size() - c.wireHashed.size()) << "left unread";
            }
        }
    }
}

TEST(IncomingBody, AFailingSinkStopsTheCopyAndSaysSo) {
    memoryReader source(content + content + content, 10);
    incomingBody::options o;
    o.wireLimit = static_cast<int64_t>(content.size() * 3);
    incomingBody body(source, std::move(o));
    faultyWriter sink(0, error("browser went away"));
    incomingBody::outcome out = body.copyInto(sink);
    // This flag tells a failure of the sink from one of the source; the stream reset case below
    // expects it to be false.
    EXPECT_TRUE(out.writeFailed);
    EXPECT_EQ(out.err.text(), "browser went away");
    EXPECT_EQ(out.written, 0);
}

TEST(IncomingBody, ASourceThatEndsEarlyOrFailsIsReported) {
    {
        memoryReader source(content.substr(0, 10));
        incomingBody::options o;
        // The limit promises the full content but the source ends after 10 bytes. That is no error
        // for a plain body, so a caller has to compare wireBytes with the size it expected.
        o.wireLimit = static_cast<int64_t>(content.size());
        std::atomic<bool> whole{false};
        o.whole = &whole;
        incomingBody body(source, std::move(o));
        recordingWriter sink;
        incomingBody::outcome out = body.copyInto(sink);
        EXPECT_FALSE(out.err) << "a short plain body is the caller's to judge by its count";
        EXPECT_EQ(out.wireBytes, 10);
        EXPECT_TRUE(whole) << "the source's end is the body's end";
    }
    {
        // The error comes after the last content byte, and with no limit set the copy runs into
        // it. The sink still gets all the bytes, yet the body is not whole.
        memoryReader source(content, 5, error("stream reset"));
        incomingBody::options o;
        std::atomic<bool> whole{false};
        o.whole = &whole;
        incomingBody body(source, std::move(o));
        recordingWriter sink;
        incomingBody::outcome out = body.copyInto(sink);
        EXPECT_EQ(out.err.text(), "stream reset");
        EXPECT_FALSE(out.writeFailed);
        EXPECT_EQ(toText(sink.bytes()), content);
        EXPECT_FALSE(whole);
    }
    {
        const std::string packed = gzipBytes(content);
        // The source itself ends normally here, so only the decoder can notice that half of the
        // stream is missing.
        memoryReader source(packed.substr(0, packed.size() / 2));
        incomingBody::options o;
        o.decode = true;
        incomingBody body(source, std::move(o));
        recordingWriter sink;
        EXPECT_EQ(body.copyInto(sink).err.text(), "unexpected EOF") << "a cut gzip stream";
    }
    {
        memoryReader source("not gzip at all, not at all");
        incomingBody::options o;
        o.decode = true;
        incomingBody body(source, std::move(o));
        // Calling start by itself already reports the bad header, while the caller can still
        // answer with an error. The cases above that go straight to copyInto show that the call is
        // optional.
        EXPECT_TRUE(body.start()) << "a bad header is known before anything goes out";
    }
}

}  // namespace
}  // namespace moravine
