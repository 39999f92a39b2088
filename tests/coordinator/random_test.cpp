/*
 * Checks the conversion of four bytes to a six-digit code and of bytes to hex against fixed
 * answers, then draws fifty codes and tokens and checks their length and alphabet and that no
 * token repeats.
 */
#include "src/coordinator/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace moravine {
namespace {

TEST(Random, CodeFromBytesKnownAnswers) {
    struct caseT {
        std::array<uint8_t, 4> bytes;
        const char* code;
    };
    for (const auto& c : std::vector<caseT>{
             {{0x00, 0x00, 0x10, 0x79}, "004217"},  // 4217
             {{0x00, 0x00, 0x00, 0x00}, "000000"},
             {{0xff, 0xff, 0xff, 0xff}, "967295"},  // 4294967295 mod 1000000
             {{0x00, 0x0f, 0x42, 0x40}, "000000"},  // exactly 1000000
             {{0x00, 0x0f, 0x42, 0x3f}, "999999"},
             {{0x12, 0x34, 0x56, 0x78}, "419896"},  // 305419896, big-endian
         }) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(codeFromBytes(c.bytes), c.code);
    }
}

TEST(Random, LowerHexHighNibbleFirst) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(lowerHex(bytes), "000fa0ff5c");
}

TEST(Random, DrawnValuesHaveTheirForms) {
    std::set<std::string> tokens;
    for (int i = 0; i < 50; ++i) {
        std::string code = randomDigits();
        ASSERT_EQ(code.size(), 6u);
        EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
        std::string token = randomToken();
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        tokens.insert(token);
    }
    // Only the tokens have to be distinct. Codes have a million values, so among fifty of them
    // (1225 pairs) two would be equal in about one run in 800.
    EXPECT_EQ(tokens.size(), 50u);
}

}  // namespace
}  // namespace moravine
