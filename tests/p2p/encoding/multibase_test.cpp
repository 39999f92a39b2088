/*
 * Checks the text encodings: base58, the RFC 4648 bases 16, 32 and 64, and the multibase layer,
 * which puts one prefix character in front of the text to name its base. Fixed answers pin the
 * exact output, random data checks that decoding undoes encoding, and malformed text is matched
 * against the precise error it must give. The low-level functions are told which variant to use
 * through their name or arguments, whereas multibaseDecode learns it from the prefix.
 */
#include "p2p/encoding/multibase.hpp"
#include "p2p/encoding/base58.hpp"
#include "p2p/encoding/errors.hpp"

#include <gtest/gtest.h>

#include <random>

namespace p2p {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base58, KnownAnswers) {
    // Base58 treats the data as one big number, and each leading zero byte becomes a leading '1',
    // the digit for zero. 0x39 is 57, the last digit, 'z'. 0x3a is 58 = 1 * 58 + 0, written "21"
    // because '2' stands for one.
    struct {
        std::vector<uint8_t> data;
        std::string text;
    } cases[] = {
        {{}, ""},
        {bytesOf("Hello World!"), "2NEpo7TZRRrLZSi2U"},
        {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
        {{0x00}, "1"},
        {{0x00, 0x00, 0x00}, "111"},
        {{0x39}, "z"},
        {{0x3a}, "21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encodeBase58(c.data), c.text);
        auto decoded = decodeBase58(c.text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.data);
    }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabetAndOverlongText) {
    for (std::string_view bad : std::vector<std::string_view>{"0", "O", "I", "l", "abc+", " 2NEpo", "2NEpo\n",
                                                              std::string_view("2N\0p", 4)}) {
        SCOPED_TRACE(bad);
        auto r = decodeBase58(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), encodingErrc::invalidCharacter);
    }
    // Each character is valid, so only the length can be at fault. The next line shows that the
    // limit itself is still allowed.
    EXPECT_EQ(decodeBase58(std::string(maxRadixTextLength + 1, 'z')).error(), encodingErrc::invalidLength);
    EXPECT_TRUE(decodeBase58(std::string(maxRadixTextLength, 'z')));
}

TEST(Base58, RandomRoundTrip) {
    // A fixed seed makes the sequence the same on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> data(rng() % 80);
        // About a quarter of the bytes are forced to zero, so that leading zeros, which the number
        // alone would lose, turn up often.
        for (auto& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        auto back = decodeBase58(encodeBase58(data));
        ASSERT_TRUE(back);
        ASSERT_EQ(*back, data);
    }
}

TEST(Rfc4648, KnownAnswers) {
    // RFC 4648 section 10.
    struct {
        // Worked for "f" (0x66, bits 01100110): base32 takes 01100 and 110 filled up to 11000,
        // which are 12 and 24, "my". Base64 takes 011001 and 10 filled up to 100000, which are 25
        // and 32, "Zg", then two '=' to complete four characters.
        std::string_view data, base32, base64, base16;
    } cases[] = {
        {"", "", "", ""},
        {"f", "my", "Zg==", "66"},
        {"fo", "mzxq", "Zm8=", "666f"},
        {"foo", "mzxw6", "Zm9v", "666f6f"},
        {"foob", "mzxw6yq", "Zm9vYg==", "666f6f62"},
        {"fooba", "mzxw6ytb", "Zm9vYmE=", "666f6f6261"},
        {"foobar", "mzxw6ytboi", "Zm9vYmFy", "666f6f626172"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto data = bytesOf(c.data);
        EXPECT_EQ(encodeBase32(data), c.base32);
        EXPECT_EQ(encodeBase64(data, false, true), c.base64);
        EXPECT_EQ(encodeBase16(data), c.base16);
        EXPECT_EQ(decodeBase32(c.base32).value(), data);
        EXPECT_EQ(decodeBase64(c.base64, false, true).value(), data);
        EXPECT_EQ(decodeBase16(c.base16).value(), data);
        // Without an '=' find returns npos, and substr then keeps the whole text, as for "Zm9v".
        std::string unpadded(c.base64.substr(0, c.base64.find('=')));
        EXPECT_EQ(encodeBase64(data, false, false), unpadded);
        EXPECT_EQ(decodeBase64(unpadded, false, false).value(), data);
    }
}

TEST(Multibase, KnownAnswersForOneInput) {
    // The multiformats multibase test vectors for "yes mani !".
    auto data = bytesOf("yes mani !");
    // The ten bytes are 80 bits: 20 characters in base16, 16 in base32, and 14 in base64 with two
    // more for padding where the variant has it. Each text is one longer because of its prefix.
    struct {
        multibase base;
        std::string_view text;
    } cases[] = {
        {multibase::base16, "f796573206d616e692021"},   {multibase::base16Upper, "F796573206D616E692021"},
        {multibase::base32, "bpfsxgidnmfxgsibb"},       {multibase::base32Upper, "BPFSXGIDNMFXGSIBB"},
        {multibase::base36, "k2lcpzo5yikidynfl"},       {multibase::base36Upper, "K2LCPZO5YIKIDYNFL"},
        {multibase::base58btc, "z7paNL19xttacUY"},      {multibase::base64, "meWVzIG1hbmkgIQ"},
        {multibase::base64Pad, "MeWVzIG1hbmkgIQ=="},    {multibase::base64Url, "ueWVzIG1hbmkgIQ"},
        {multibase::base64UrlPad, "UeWVzIG1hbmkgIQ=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(multibaseEncode(c.base, data), c.text);
        auto decoded = multibaseDecode(c.text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, data);
    }
}

TEST(Multibase, Base64AlphabetsDiffer) {
    // Split into groups of six bits, these bytes give 62, 63, 62, 63, the two values on which the
    // base64 alphabets disagree.
    std::vector<uint8_t> data{0xfb, 0xff, 0xbf};
    EXPECT_EQ(multibaseEncode(multibase::base64, data), "m+/+/");
    EXPECT_EQ(multibaseEncode(multibase::base64Url, data), "u-_-_");
    EXPECT_FALSE(multibaseDecode("m-_-_"));
    EXPECT_FALSE(multibaseDecode("u+/+/"));
}

TEST(Multibase, RejectsMalformedText) {
    // Unpadded text has an impossible length when its last character adds no whole byte: three
    // base32 characters hold 15 bits, one byte and 7 left over. Stray bits are leftovers that are
    // not zero: "mz" is 01100 11001, a byte and then 01, where "my" ends in 00. Accepting them
    // would give one value several spellings. With padding, a length that is not a multiple of
    // four is a length error, and a misplaced '=' is a character error.
    struct {
        std::string_view name, text;
        encodingErrc error;
    } cases[] = {
        {"empty", "", encodingErrc::invalidLength},
        {"unknown prefix", "x1234", encodingErrc::unsupportedBase},
        {"identity prefix", std::string_view("\0ab", 3), encodingErrc::unsupportedBase},
        {"base32 upper in lower", "bPFSX", encodingErrc::invalidCharacter},
        {"base32 padding", "bmy======", encodingErrc::invalidCharacter},
        {"base32 impossible length 1", "bm", encodingErrc::invalidLength},
        {"base32 impossible length 3", "bmzx", encodingErrc::invalidLength},
        {"base32 impossible length 6", "bmzxw6y", encodingErrc::invalidLength},
        {"base32 stray bits", "bmz", encodingErrc::invalidCharacter},
        {"base16 odd", "f666", encodingErrc::invalidLength},
        {"base16 upper in lower", "f6A", encodingErrc::invalidCharacter},
        {"base64 padding where none", "mZg==", encodingErrc::invalidCharacter},
        {"base64 stray bits", "mZh", encodingErrc::invalidCharacter},
        {"base64 impossible length", "mZm9vY", encodingErrc::invalidLength},
        {"base64pad missing padding", "MZg", encodingErrc::invalidLength},
        {"base64pad too much padding", "MZg=====", encodingErrc::invalidLength},
        {"base64pad padding inside", "MZ=g=", encodingErrc::invalidCharacter},
        {"base64pad padding before data", "MZg=A", encodingErrc::invalidCharacter},
        {"base58 zero", "z0", encodingErrc::invalidCharacter},
        {"base36 upper in lower", "kA", encodingErrc::invalidCharacter},
        {"whitespace", "bmy ", encodingErrc::invalidCharacter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = multibaseDecode(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Multibase, RandomRoundTripInEveryBase) {
    std::mt19937 rng(11);
    const multibase bases[] = {multibase::base16,      multibase::base16Upper, multibase::base32,
                               multibase::base32Upper, multibase::base36,      multibase::base36Upper,
                               multibase::base58btc,   multibase::base64,      multibase::base64Pad,
                               multibase::base64Url,   multibase::base64UrlPad};
    for (int i = 0; i < 200; ++i) {
        // Lengths from 0 to 39 include empty data, whose text is the prefix alone, and reach every
        // remainder that the base32 and base64 groups can leave.
        std::vector<uint8_t> data(rng() % 40);
        // Zero bytes are made common for base36 and base58, which have to carry leading zeros
        // separately from the number.
        for (auto& b : data) b = static_cast<uint8_t>(rng() % 5 == 0 ? 0 : rng());
        for (auto base : bases) {
            auto text = multibaseEncode(base, data);
            auto back = multibaseDecode(text);
            ASSERT_TRUE(back) << text;
            ASSERT_EQ(*back, data) << text;
        }
    }
}

}  // namespace
}  // namespace p2p
