#include "src/util/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace moravine {
namespace {

using namespace std::string_literals;

// The expected texts are what Go's strconv.Quote (and so fmt's %q) gives for each input.
TEST(QuoteText, EscapesAsGoQuoteDoes) {
    struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"empty", "", R"("")"},
        {"plain", "report 2026.pdf", R"("report 2026.pdf")"},
        {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"printable letters of any script", "naïve 日本語 Ωμέγα 😀.txt", "\"naïve 日本語 Ωμέγα 😀.txt\""},
        {"a combining mark stays", "e\u0301", "\"e\u0301\""},
        {"the replacement character itself stays", "\ufffd", "\"\ufffd\""},
        {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other controls below U+0080", "\x00\x01\x1b\x7f"s, R"("\x00\x01\x1b\x7f")"},
        {"next line U+0085", "a\u0085b", R"("a\u0085b")"},
        {"no-break space U+00A0", "a\u00a0b", R"("a\u00a0b")"},
        {"soft hyphen U+00AD", "a\u00adb", R"("a\u00adb")"},
        {"ideographic space U+3000", "\u3000", R"("\u3000")"},
        {"line and paragraph separators", "\u2028\u2029", R"("\u2028\u2029")"},
        {"format characters", "\u200b\u202e\ufeff", R"("\u200b\u202e\ufeff")"},
        {"private use", "\ue000", R"("\ue000")"},
        {"unassigned U+0378", "\xcd\xb8", R"("\u0378")"},
        {"beyond the BMP: a tag", "\U000e0001", R"("\U000e0001")"},
        {"beyond the BMP: private use", "\U000f0000", R"("\U000f0000")"},
        {"the last code point", "\U0010ffff", R"("\U0010ffff")"},
        {"a byte that begins nothing", "a\xffz", R"("a\xffz")"},
        {"a lone continuation byte", "\x80", R"("\x80")"},
        {"a cut sequence", "a\xe2\x82z", R"("a\xe2\x82z")"},
        {"a cut sequence at the end", "a\xc3", R"("a\xc3")"},
        {"an overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
        {"an overlong three-byte form", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        {"an encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"an invalid byte before a valid character", "\xe9t\xc3\xa9", "\"\\xe9t\u00e9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoteText(c.in), c.out);
    }
}

}  // namespace
}  // namespace moravine
