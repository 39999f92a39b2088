/*
 * Checks how plaintext is cut into length-prefixed encrypted frames by frameSealer and put back
 * together by frameOpener. sealAll turns plaintext into wire bytes, openAll feeds those bytes to
 * an opener and gathers what comes out, and the tests compare the two ends or alter the bytes in
 * between. Both ends must start from the same key and nonce, and the nonce moves on with every
 * frame, so frames have to be opened in the order they were sealed. The tests also cover limits,
 * partial input and errors.
 */
#include "p2p/security/noise/framing.hpp"

#include "p2p/security/noise/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace p2p::noise {
namespace {

using bytes = std::vector<uint8_t>;

// Key bytes count up from the seed, so testKey(1) is 1, 2, 3 and so on. A sealer and an opener
// built from the same seed can therefore talk to each other.
cipherKey testKey(uint8_t seed) {
    cipherKey key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
    return key;
}

// The output depends only on n and seed, so a test can call this again with the same arguments to
// get the expected bytes instead of keeping a copy.
bytes pattern(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Seals everything, batch by batch, and returns the bytes a peer would receive.
bytes sealAll(frameSealer& sealer, const bytes& plaintext) {
    bytes wire;
    std::span<const uint8_t> rest(plaintext);
    // Empty plaintext skips the loop and yields no wire bytes, which is why the empty case below
    // calls seal directly.
    while (!rest.empty()) {
        size_t consumed = 0;
        auto frames = sealer.seal(rest, consumed);
        EXPECT_TRUE(frames.has_value());
        if (!frames) break;
        EXPECT_GT(consumed, 0u);
        wire.insert(wire.end(), frames->begin(), frames->end());
        // One seal call may take only part of the input. With batchPlaintext + 1 bytes, the first
        // round takes a full batch and the second takes the last byte.
        rest = rest.subspan(consumed);
    }
    return wire;
}

// On an error, plaintext still holds what was delivered before it. A clear ec means the wire bytes
// ran out without an error.
struct openOutcome {
    bytes plaintext;
    boost::system::error_code ec;
    bool midFrame = false;
};

// Feeds `wire` in pieces of at most `feed` bytes and reads with buffers of `readSize`.
openOutcome openAll(frameOpener& opener, const bytes& wire, size_t feed, size_t readSize) {
    openOutcome out;
    size_t offset = 0;
    bytes buffer(readSize);
    while (true) {
        // Reading comes before feeding, so frames already held by the opener are drained first. A
        // result of zero means it needs more bytes.
        auto got = opener.read(buffer);
        if (!got) {
            out.ec = got.error();
            break;
        }
        if (*got > 0) {
            out.plaintext.insert(out.plaintext.end(), buffer.begin(),
                                 buffer.begin() + static_cast<long>(*got));
            continue;
        }
        // This check comes after a read that returned zero, so the last bytes fed have also been
        // tried before the loop ends.
        if (offset == wire.size()) break;
        auto space = opener.receiveSpace();
        EXPECT_FALSE(space.empty());
        // A feed of SIZE_MAX drops out of the minimum, leaving only the opener's space and the
        // remaining wire bytes as limits.
        size_t n = std::min({space.size(), feed, wire.size() - offset});
        std::copy_n(wire.begin() + static_cast<long>(offset), n, space.begin());
        // Must follow the copy: it tells the opener how many bytes at the start of the space are
        // now filled.
        opener.received(n);
        offset += n;
    }
    out.midFrame = opener.midFrame();
    return out;
}

// Splits the wire bytes into frame lengths, checking that every frame is within limits.
std::vector<size_t> frameLengths(const bytes& wire) {
    std::vector<size_t> lengths;
    size_t at = 0;
    while (at + lengthPrefixSize <= wire.size()) {
        size_t length = getLength(&wire[at]);
        lengths.push_back(length);
        at += lengthPrefixSize + length;
    }
    // A cut last frame pushes `at` past the end and a stray byte leaves it short, so equality
    // proves the wire holds whole frames only. One sealed byte gives length 17 and ends at 2 + 17
    // = 19.
    EXPECT_EQ(at, wire.size());
    return lengths;
}

TEST(NoiseFraming, FramesFollowTheWireFormat) {
    struct {
        const char* name;
        size_t size;
        // Expected lengths include the 16-byte tag but not the two-byte prefix, so one byte of
        // plaintext gives 17.
        std::vector<size_t> frames;
    } cases[] = {
        {"one byte", 1, {17}},
        {"one full frame", maxPlaintextSize, {maxMessageSize}},
        {"one byte over a frame", maxPlaintextSize + 1, {maxMessageSize, 17}},
        {"a full batch", frameSealer::batchPlaintext, std::vector<size_t>(4, maxMessageSize)},
        {"a batch and a byte",
         frameSealer::batchPlaintext + 1,
         {maxMessageSize, maxMessageSize, maxMessageSize, maxMessageSize, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frameSealer sealer{cipherState(testKey(1))};
        auto wire = sealAll(sealer, pattern(c.size));
        EXPECT_EQ(frameLengths(wire), c.frames);
        EXPECT_EQ(sealer.framesSealed(), c.frames.size());
    }
}

TEST(NoiseFraming, EmptyPlaintextMakesNoFrame) {
    frameSealer sealer{cipherState(testKey(1))};
    // Starts at a wrong value so that the zero checked below must have been written by seal.
    size_t consumed = 1;
    auto frames = sealer.seal({}, consumed);
    ASSERT_TRUE(frames);
    EXPECT_TRUE(frames->empty());
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(sealer.framesSealed(), 0u);
}

TEST(NoiseFraming, RoundTripsAcrossEverySplit) {
    // Many full frames and a short one, fed and read in sizes that cut frames, length
    // prefixes and tags at varying offsets. Byte-at-a-time runs use a shorter payload.
    constexpr size_t mib = 1 << 20;
    struct {
        size_t size;
        size_t feed;
        size_t read;
    } splits[] = {{200003, 1, 100000},     {200003, 65536, 1},      {mib + 3, 7, 65519},
                  {mib + 3, 65537, 65520}, {mib + 3, 300000, 4096}, {mib + 3, SIZE_MAX, 2 * mib}};
    // With 65519 plaintext bytes per full frame, 200003 bytes make three full frames and one of
    // 3446, while mib + 3 makes sixteen and one of 275. A feed of 65537 is exactly one full frame
    // with its prefix.
    for (auto s : splits) {
        SCOPED_TRACE(::testing::Message() << "size " << s.size << " feed " << s.feed << " read " << s.read);
        auto plaintext = pattern(s.size);
        frameSealer sealer{cipherState(testKey(3))};
        auto wire = sealAll(sealer, plaintext);
        frameOpener opener{cipherState(testKey(3))};
        auto out = openAll(opener, wire, s.feed, s.read);
        EXPECT_FALSE(out.ec) << out.ec.message();
        EXPECT_FALSE(out.midFrame);
        EXPECT_TRUE(out.plaintext == plaintext);
    }
}

TEST(NoiseFraming, SmallFramesAtEveryOffset) {
    // Several short frames, fed one byte at a time and in every two-piece split.
    frameSealer sealer{cipherState(testKey(4))};
    // One sealer seals all five parts, so their nonces follow on and the joined bytes form a
    // single stream: 123 plaintext bytes plus 18 per frame, 213 in all.
    bytes plaintext, wire;
    for (size_t n : {1, 2, 17, 100, 3}) {
        auto part = pattern(n, static_cast<uint32_t>(n));
        plaintext.insert(plaintext.end(), part.begin(), part.end());
        auto w = sealAll(sealer, part);
        wire.insert(wire.end(), w.begin(), w.end());
    }
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        frameOpener opener{cipherState(testKey(4))};
        bytes first(wire.begin(), wire.begin() + static_cast<long>(cut));
        // The opener keeps its partial frame and nonce between the two openAll calls. Whether it
        // is mid-frame here depends on the cut, so only the second call checks that.
        auto a = openAll(opener, first, 1, 7);
        ASSERT_FALSE(a.ec);
        bytes second(wire.begin() + static_cast<long>(cut), wire.end());
        auto b = openAll(opener, second, SIZE_MAX, 7);
        ASSERT_FALSE(b.ec);
        a.plaintext.insert(a.plaintext.end(), b.plaintext.begin(), b.plaintext.end());
        EXPECT_EQ(a.plaintext, plaintext);
        EXPECT_FALSE(b.midFrame);
    }
}

TEST(NoiseFraming, PartialFrameIsVisible) {
    frameSealer sealer{cipherState(testKey(5))};
    auto wire = sealAll(sealer, pattern(10));
    // Leaves 27 of 28 bytes. The missing tag byte could still arrive, so this is no error and no
    // plaintext is released. midFrame is how a caller tells it from a clean end.
    wire.pop_back();
    frameOpener opener{cipherState(testKey(5))};
    auto out = openAll(opener, wire, SIZE_MAX, 64);
    EXPECT_FALSE(out.ec);
    EXPECT_TRUE(out.plaintext.empty());
    EXPECT_TRUE(out.midFrame);
}

TEST(NoiseFraming, HostileFramesFail) {
    auto good = [] {
        frameSealer sealer{cipherState(testKey(6))};
        return sealAll(sealer, pattern(100));
    };
    auto goodFrame = good();
    // Lengths below the 16-byte tag are refused as too short. 0x0010 is the smallest that gets as
    // far as decryption. In the replay, the first copy opens with nonce 0 and the second fails
    // against nonce 1.
    struct {
        const char* name;
        bytes wire;
        errc expected;
    } cases[] = {
        {"zero length", {0x00, 0x00}, errc::frameTooShort},
        {"shorter than a tag", concat({0x00, 0x0f}, bytes(15, 0)), errc::frameTooShort},
        {"largest length, garbage", concat({0xff, 0xff}, bytes(65535, 0xaa)), errc::decryptFailed},
        {"tag alone, garbage", concat({0x00, 0x10}, bytes(16, 0)), errc::decryptFailed},
        {"flipped body byte",
         [&] {
             auto w = goodFrame;
             // Index 10 lies in the ciphertext, which fills bytes 2 to 101. The tag follows it.
             w[10] ^= 1;
             return w;
         }(),
         errc::decryptFailed},
        {"flipped tag byte",
         [&] {
             auto w = goodFrame;
             w.back() ^= 0x80;
             return w;
         }(),
         errc::decryptFailed},
        {"replayed frame", concat(goodFrame, goodFrame), errc::decryptFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t feed : {size_t{1}, SIZE_MAX}) {
            frameOpener opener{cipherState(testKey(6))};
            auto out = openAll(opener, c.wire, feed, 1000);
            EXPECT_EQ(out.ec, make_error_code(c.expected));
            // The error is final.
            bytes buffer(10);
            auto again = opener.read(buffer);
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error(), make_error_code(c.expected));
        }
    }
}

TEST(NoiseFraming, PlaintextBeforeATamperedFrameIsDelivered) {
    frameSealer sealer{cipherState(testKey(7))};
    auto first = pattern(50, 1);
    auto wire = sealAll(sealer, first);
    auto second = sealAll(sealer, pattern(50, 2));
    // Byte 5 is the fourth ciphertext byte, so the length prefix stays intact and the failure
    // comes from decryption.
    second[5] ^= 4;
    wire.insert(wire.end(), second.begin(), second.end());
    frameOpener opener{cipherState(testKey(7))};
    auto out = openAll(opener, wire, SIZE_MAX, 1000);
    EXPECT_EQ(out.plaintext, first);
    EXPECT_EQ(out.ec, make_error_code(errc::decryptFailed));
}

TEST(NoiseFraming, EmptyFramesAreSkipped) {
    // A frame with only a tag is valid Noise; it carries nothing for the reader.
    cipherState sender(testKey(8));
    // Built by hand with the cipher, since seal makes no frame for empty plaintext.
    bytes wire(lengthPrefixSize + tagLength);
    putLength(wire.data(), tagLength);
    ASSERT_FALSE(sender.encrypt({}, {}, wire.data() + lengthPrefixSize));
    // The moved cipher takes its nonce along, so the next frame is sealed with nonce 1, as the
    // opener expects after the empty one.
    frameSealer sealer{std::move(sender)};
    auto rest = sealAll(sealer, pattern(3));
    wire.insert(wire.end(), rest.begin(), rest.end());
    frameOpener opener{cipherState(testKey(8))};
    auto out = openAll(opener, wire, SIZE_MAX, 10);
    EXPECT_FALSE(out.ec);
    EXPECT_EQ(out.plaintext, pattern(3));
}

TEST(NoiseFraming, SealerStopsAtTheLastNonce) {
    cipherState cipher(testKey(9));
    // UINT64_MAX is reserved, so this is the last usable nonce: the first seal spends it and the
    // second has none left.
    cipher.setNonce(UINT64_MAX - 1);
    frameSealer sealer{std::move(cipher)};
    size_t consumed = 0;
    EXPECT_TRUE(sealer.seal(pattern(5), consumed).has_value());
    auto failed = sealer.seal(pattern(5), consumed);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), make_error_code(errc::nonceExhausted));
    EXPECT_EQ(consumed, 0u);
}

}  // namespace
}  // namespace p2p::noise
