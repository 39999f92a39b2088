// The parallel compressor: one gzip stream that zlib's inflate and gzip -d both read back to
// the input, whatever the block size, worker count and write pieces; a flush makes every byte
// so far decodable; dictionaries carry matches across blocks; destination errors stick.

#include "src/archive/parallel_gzip_writer.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/process.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace moravine::testing {
namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Inflates a gzip stream with zlib. `complete` tells whether the stream ended with a
// verified trailer; what came out so far is returned either way.
std::string inflateGzip(const std::vector<uint8_t>& in, bool& complete) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    std::string out;
    std::vector<uint8_t> buffer(1 << 16);
    z.next_in = const_cast<uint8_t*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    do {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        rc = inflate(&z, Z_SYNC_FLUSH);
        out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    complete = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return out;
}

// Text-like, repetitive and random stretches, so blocks see every kind of input.
std::string mixedData(size_t n, uint64_t seed) {
    std::string out;
    const std::string random = randomBytes(n / 3 + 1, seed);
    size_t r = 0;
    while (out.size() < n) {
        out += "line " + std::to_string(out.size() % 9973) + ": the quick brown fox\n";
        if (out.size() % 7 == 0) out.append(random.substr(r % random.size(), 3000)), r += 3000;
        if (out.size() % 5 == 0) out.append(2000, static_cast<char>('a' + out.size() % 26));
    }
    out.resize(n);
    return out;
}

struct roundTrip {
    size_t size;
    size_t blockSize;
    unsigned workers;
    size_t piece;  // bytes per write call
};

class GzipRoundTrip : public ::testing::TestWithParam<roundTrip> {};

TEST_P(GzipRoundTrip, InflatesToTheInput) {
    const roundTrip c = GetParam();
    const std::string input = mixedData(c.size, c.size + c.blockSize);
    recordingWriter out;
    auto gz = newPackageGzipWriter(out, c.blockSize, c.workers);
    ASSERT_TRUE(gz);
    for (size_t at = 0; at < input.size(); at += c.piece) {
        auto piece = bytesOf(input).subspan(at, std::min(c.piece, input.size() - at));
        ioResult r = (*gz)->write(piece);
        ASSERT_FALSE(r.err);
        ASSERT_EQ(r.count, piece.size());
    }
    ASSERT_FALSE((*gz)->close());
    const auto compressed = out.bytes();
    EXPECT_EQ((*gz)->bytesOut(), compressed.size());
    bool complete = false;
    EXPECT_EQ(inflateGzip(compressed, complete), input);
    EXPECT_TRUE(complete);

    scratchDir dir;
    writeFile(dir.path() / "x.gz", std::string(compressed.begin(), compressed.end()));
    // Through a file: the process helper reads output as lines.
    processResult gunzip =
        runProcess({"sh", "-c", "gzip -dc '" + (dir / "x.gz") + "' > '" + (dir / "x") + "'"});
    EXPECT_EQ(gunzip.exitCode, 0) << gunzip.err;
    EXPECT_TRUE(readFile(dir.path() / "x") == input) << "gzip -d gave another text";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GzipRoundTrip,
    ::testing::Values(roundTrip{0, packageGzipBlockSize, 0, 1}, roundTrip{1, packageGzipBlockSize, 0, 1},
                      roundTrip{packageGzipBlockSize, packageGzipBlockSize, 0, 65536},
                      roundTrip{3 * packageGzipBlockSize + 12345, packageGzipBlockSize, 0, 4194304},
                      roundTrip{700000, 65536, 1, 1000}, roundTrip{700000, 65536, 4, 77777},
                      roundTrip{100000, 1000, 3, 999}));

TEST(PackageGzip, FlushMakesEveryByteSoFarDecodable) {
    const std::string input = mixedData(2500000, 7);
    recordingWriter out;
    auto gz = newPackageGzipWriter(out, 65536, 2);
    ASSERT_TRUE(gz);
    EXPECT_TRUE(out.bytes().empty()) << "nothing is written before there is something to say";
    size_t written = 0;
    for (size_t piece : {size_t{1}, size_t{100}, size_t{70000}, size_t{1000000}, size_t{5}}) {
        ASSERT_FALSE((*gz)->write(bytesOf(input).subspan(written, piece)).err);
        written += piece;
        ASSERT_FALSE((*gz)->flush());
        bool complete = true;
        EXPECT_EQ(inflateGzip(out.bytes(), complete), input.substr(0, written)) << written;
        EXPECT_FALSE(complete);
    }
    ASSERT_FALSE((*gz)->write(bytesOf(input).subspan(written)).err);
    ASSERT_FALSE((*gz)->close());
    bool complete = false;
    EXPECT_EQ(inflateGzip(out.bytes(), complete), input);
    EXPECT_TRUE(complete);
    EXPECT_TRUE((*gz)->write(bytesOf(input).subspan(0, 1)).err);
}

TEST(PackageGzip, EachBlockMatchesAgainstTheOneBefore) {
    // 16 KiB of random bytes, repeated: incompressible alone, almost free with a dictionary.
    const std::string unit = randomBytes(16384, 9);
    std::string input;
    for (int i = 0; i < 64; ++i) input += unit;
    recordingWriter out;
    auto gz = newPackageGzipWriter(out, 65536, 2);
    ASSERT_TRUE(gz);
    ASSERT_FALSE((*gz)->write(bytesOf(input)).err);
    ASSERT_FALSE((*gz)->close());
    // Without dictionaries each of the 16 blocks would cost at least the 16 KiB unit.
    EXPECT_LT(out.bytes().size(), 6 * unit.size());
    bool complete = false;
    EXPECT_EQ(inflateGzip(out.bytes(), complete), input);
    EXPECT_TRUE(complete);
}

TEST(PackageGzip, DestinationErrorsStick) {
    faultyWriter out(1, error("disk full"));
    auto gz = newPackageGzipWriter(out, 4096, 2);
    ASSERT_TRUE(gz);
    const std::string input = mixedData(100000, 3);
    ioResult r = (*gz)->write(bytesOf(input));
    error err = r.err ? r.err : (*gz)->flush();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "disk full");
    EXPECT_EQ((*gz)->write(bytesOf(input).subspan(0, 10)).err.text(), "disk full");
    EXPECT_EQ((*gz)->flush().text(), "disk full");
    EXPECT_EQ((*gz)->close().text(), "disk full");
}

}  // namespace
}  // namespace moravine::testing
