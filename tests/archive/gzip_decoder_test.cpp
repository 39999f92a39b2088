/*
 * Checks a streaming gzip decoder against sources that deliver their bytes in small pieces, break
 * off or fail. A pieceReader feeds compressed bytes to the decoder, and decodeAll drains it and
 * returns the output together with the error that ended it. The tests compare that output with the
 * original content, or the error with the expected reason. The source is built before the decoder
 * and outlives it, since the decoder is constructed on it and pulls from it while reading.
 */
#include "src/archive/gzip_decoder.hpp"

#include "tests/support/gzip_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace moravine {
namespace {

using testing::compressibleText;
using testing::gzipBytes;

// Hands out `bytes` at most `step` at a time, then the end of data, or `failure` instead.
class pieceReader final : public byteReader {
public:
    // With the default failure, which tests as no error, the source ends in a normal end of data.
    pieceReader(std::string bytes, size_t step, error failure = {})
        : bytes_(std::move(bytes)), step_(step), failure_(std::move(failure)) {}
    ioResult read(std::span<uint8_t> buffer) override {
        // Bytes and the final error never come in the same read: the last piece is returned
        // without an error, and the reads after it return a count of 0 with the error, however
        // often they are repeated.
        if (at_ == bytes_.size()) return {0, failure_ ? failure_ : endOfData()};
        const size_t n = std::min({buffer.size(), step_, bytes_.size() - at_});
        std::copy_n(bytes_.data() + at_, n, buffer.data());
        at_ += n;
        return {n, {}};
    }
    // How far the decoder has pulled from the source, which may be further than it has decoded.
    size_t consumed() const { return at_; }

private:
    std::string bytes_;
    size_t step_;
    error failure_;
    size_t at_ = 0;
};

// Everything the decoder hands out, and the error that ended it (none at the end of data).
struct decoded {
    std::string bytes;
    error err;
};

decoded decodeAll(gzipDecoder& decoder, size_t bufferSize = 70000) {
    decoded out;
    std::vector<uint8_t> buffer(bufferSize);
    for (;;) {
        ioResult got = decoder.read(buffer);
        // Append before looking at the error, because a read may return its last bytes together
        // with it.
        out.bytes.append(reinterpret_cast<const char*>(buffer.data()), got.count);
        if (got.err) {
            if (!isEndOfData(got.err)) out.err = got.err;
            return out;
        }
    }
}

TEST(GzipDecoder, DecodesWholeAndInPiecesOfEverySize) {
    const std::string content = compressibleText(300000);
    const std::string wire = gzipBytes(content);
    // The steps run from single bytes, which split every header and trailer field across reads, to
    // the whole stream in one read.
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, wire.size()}) {
        // The largest buffer exceeds the 300000 bytes of content, the smallest takes one byte per
        // read.
        for (size_t bufferSize : {size_t{1}, size_t{1000}, size_t{4194304}}) {
            if (step == 1 && bufferSize == 1) continue;  // slow and adds nothing
            SCOPED_TRACE(::testing::Message() << "step " << step << " buffer " << bufferSize);
            pieceReader source(wire, step);
            gzipDecoder decoder(source);
            ASSERT_FALSE(decoder.start());
            decoded got = decodeAll(decoder, bufferSize);
            EXPECT_FALSE(got.err) << got.err.text();
            EXPECT_TRUE(got.bytes == content);
            EXPECT_FALSE(decoder.close());
        }
    }
}

TEST(GzipDecoder, StartReadsTheHeaderOnlyAndIncompressibleBytesPassToo) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(5);
    std::string content(1 << 20, '\0');
    for (char& c : content) c = static_cast<char>(random());
    const std::string wire = gzipBytes(content);
    pieceReader source(wire, 4096);
    gzipDecoder decoder(source);
    ASSERT_FALSE(decoder.start());
    // Must be checked before decodeAll, which reads the rest. The source hands out 4096 bytes at
    // most, so this count means start() made a single read that returned data.
    EXPECT_EQ(source.consumed(), 4096u) << "one refill is enough for a 10-byte header";
    decoded got = decodeAll(decoder);
    EXPECT_FALSE(got.err);
    EXPECT_TRUE(got.bytes == content);
}

TEST(GzipDecoder, MembersInARowReadAsOneStream) {
    const std::string a = compressibleText(5000);
    const std::string b = "second member";
    // The empty member at the end adds no output, but its header and trailer must still be
    // accepted. Pieces of 100 bytes are not aligned to the members, so one piece can hold the end
    // of one and the start of the next.
    pieceReader source(gzipBytes(a) + gzipBytes(b) + gzipBytes(""), 100);
    gzipDecoder decoder(source);
    // start() is not called here: reading without it has to work as well.
    decoded got = decodeAll(decoder, 333);
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.bytes, a + b);
}

TEST(GzipDecoder, BrokenStreamsFailWithTheirReason) {
    const std::string content = compressibleText(100000);
    const std::string wire = gzipBytes(content);
    std::string badChecksum = wire;
    // The trailer is four bytes of CRC-32 followed by four of length, so size - 6 is the third CRC
    // byte and size - 1, used below, is the last length byte. The data itself stays intact in both
    // cases.
    badChecksum[badChecksum.size() - 6] ^= 1;  // CRC-32, little-endian, before ISIZE
    std::string badLength = wire;
    badLength[badLength.size() - 1] ^= 1;
    std::string badData = wire;
    badData[wire.size() / 2] ^= 0x55;
    // An empty source gives plain "EOF", while a stream cut after its first byte gives "unexpected
    // EOF", so a caller can tell nothing from a part. The zlib row passes its length because its
    // bytes include zeros, which would otherwise end the string.
    struct {
        const char* name;
        std::string bytes;
        bool atStart;          // the failure shows in start()
        std::string expected;  // the error text; "*gzip" means one starting with "gzip: "
    } cases[] = {
        {"no byte at all", "", true, "EOF"},
        {"not gzip", "hello, plain text that is long enough", true, "*gzip"},
        {"zlib wrapper", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), true, "*gzip"},
        {"cut inside the header", wire.substr(0, 5), true, "unexpected EOF"},
        {"cut inside the data", wire.substr(0, wire.size() / 2), false, "unexpected EOF"},
        {"cut inside the trailer", wire.substr(0, wire.size() - 3), false, "unexpected EOF"},
        {"wrong checksum", badChecksum, false, "*gzip"},
        {"wrong length", badLength, false, "*gzip"},
        {"corrupt data", badData, false, "*gzip"},
        {"garbage behind the member", wire + "garbage!!", false, "*gzip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pieceReader source(c.bytes, 1000);
        gzipDecoder decoder(source);
        error err = decoder.start();
        // For these rows start() has to succeed, since the header is whole; the fault shows up
        // later, while the data is read.
        if (!c.atStart) {
            ASSERT_FALSE(err) << err.text();
            err = decodeAll(decoder).err;
        }
        ASSERT_TRUE(err);
        if (c.expected == "*gzip") {
            EXPECT_TRUE(err.text().starts_with("gzip: ")) << err.text();
        } else {
            EXPECT_EQ(err.text(), c.expected);
        }
        std::vector<uint8_t> buffer(10);
        EXPECT_EQ(decoder.read(buffer).err.text(), err.text()) << "the error sticks";
    }
}

TEST(GzipDecoder, TheSourcesOwnErrorPassesUnchanged) {
    const std::string wire = gzipBytes(compressibleText(100000));
    // The source fails after 2000 bytes, in the middle of the data. The decoder must pass on that
    // error and not report the cut as "unexpected EOF".
    pieceReader source(wire.substr(0, 2000), 500, error("stream reset by peer"));
    gzipDecoder decoder(source);
    ASSERT_FALSE(decoder.start());
    decoded got = decodeAll(decoder);
    EXPECT_EQ(got.err.text(), "stream reset by peer");
    // close() repeats the error that ended the reading, whereas after a complete decode it returns
    // none.
    EXPECT_EQ(decoder.close().text(), "stream reset by peer");
}

}  // namespace
}  // namespace moravine
