/*
 * Pins down the JSON writer and decoder from the outside: escaping, separators and number limits
 * on the way out; name matching, type checks, error texts and size limits on the way in. Two small
 * record types, one nested in the other, serve as data, and encode and decode reach their fields
 * through the toJSON and fromJSON functions here. Decoding is tested from a string and from a
 * memoryReader, whose read size is varied to cut the input at different places. An error that
 * tests true means the input was refused. No state passes from one test to another.
 */
#include "src/json/json.hpp"
#include "tests/support/memory_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace moravine::json {
namespace {

struct inner {
    std::string Label;
};

void toJSON(writer& w, const inner& v) {
    w.beginObject();
    w.member("label", v.Label);
    w.endObject();
}

bool fromJSON(const fields& f, inner& v) {
    return f.get("label", v.Label);
}

// Tests fill this by position, as in {"keep", 9, true, {"k"}, {"kept"}}, so moving a field changes
// what they set. The defaults matter as well: encoding an untouched sample must give 0 and false,
// and an unmatched name must leave Name empty.
struct sample {
    std::string Name;
    int64_t Size = 0;
    bool Flag = false;
    std::vector<std::string> List;
    inner Nested;
};

void toJSON(writer& w, const sample& v) {
    w.beginObject();
    w.member("name", v.Name);
    w.member("size", v.Size);
    w.member("flag", v.Flag);
    w.member("list", v.List);
    w.member("nested", v.Nested);
    w.endObject();
}

// The chain stops at the first get that fails, so fields after it are not read. A missing or null
// member must count as success here, or {} could not be decoded.
bool fromJSON(const fields& f, sample& v) {
    return f.get("name", v.Name) && f.get("size", v.Size) && f.get("flag", v.Flag) && f.get("list", v.List) &&
           f.get("nested", v.Nested);
}

std::string escaped(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

TEST(JsonWriter, EscapesStrings) {
    // The control case passes a length of 3 because its leading zero byte would end a plain C
    // string. The line separator literal is split so that the letter b is not taken as a further
    // hex digit.
    struct {
        std::string name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"plain", "hello", R"("hello")"},
        {"empty", "", R"("")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"html", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"slash and delete kept", "a/b\x7f", "\"a/b\x7f\""},
        {"line separators",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         R"("a\u2028b\u2029")"},
        {"valid multibyte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"lone continuation", "a\x80z", R"("a\ufffdz")"},
        {"invalid lead", "\xFF\xFE", R"("\ufffd\ufffd")"},
        {"truncated sequence", "a\xE2\x82", R"("a\ufffd\ufffd")"},
        {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
        {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"largest code point kept", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped(c.input), c.expected);
    }
}

// A comma is due only when a sibling came before in the same container, so closing a nested one
// must bring back the outer state: in [1,{},[],null] the null still needs its comma after the
// empty array, and so does "b" once the outer array ends.
TEST(JsonWriter, PlacesSeparatorsInNestedValues) {
    writer w;
    w.beginObject();
    w.key("a");
    w.beginArray();
    w.value(int64_t{1});
    w.beginObject();
    w.endObject();
    w.beginArray();
    w.endArray();
    w.null();
    w.endArray();
    w.member("b", "x");
    w.key("c");
    w.beginObject();
    w.member("d", true);
    w.member("e", false);
    w.endObject();
    w.endObject();
    EXPECT_EQ(w.text(), R"({"a":[1,{},[],null],"b":"x","c":{"d":true,"e":false}})");
    EXPECT_EQ(w.take(), R"({"a":[1,{},[],null],"b":"x","c":{"d":true,"e":false}})");
}

// 18446744073709551615 is 2^64 - 1 and does not fit int64_t, so unsigned values must keep their
// own type; turned into a signed one it would come out as -1. Plain int and size_t values must
// also be accepted without a cast.
TEST(JsonWriter, WritesIntegersAtTheirLimits) {
    writer w;
    w.beginArray();
    w.value(std::numeric_limits<int64_t>::min());
    w.value(std::numeric_limits<int64_t>::max());
    w.value(std::numeric_limits<uint64_t>::max());
    w.value(0);
    w.value(-7);
    w.value(size_t{42});
    w.endArray();
    EXPECT_EQ(w.text(), "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-7,42]");
}

TEST(JsonWriter, EncodesRecordsInDeclaredOrderAndMapsSorted) {
    sample s{"a<b", 5, true, {"x", "y"}, {"in"}};
    EXPECT_EQ(encode(s),
              R"({"name":"a\u003cb","size":5,"flag":true,"list":["x","y"],"nested":{"label":"in"}})");
    EXPECT_EQ(encode(sample{}), R"({"name":"","size":0,"flag":false,"list":[],"nested":{"label":""}})");

    EXPECT_EQ(encode(std::map<std::string, std::string>{{"error", "invalid code"}}),
              R"({"error":"invalid code"})");
    EXPECT_EQ(encode(std::map<std::string, bool>{{"ok", true}}), R"({"ok":true})");
    EXPECT_EQ(encode(std::map<std::string, std::string>{{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "3"}}),
              R"({"Alpha":"2","alpha":"3","zeta":"1"})");
}

TEST(JsonDecode, ReadsMembersAndIgnoresUnknownOnes) {
    sample s;
    auto err = decode(R"({"name":"n","size":-12,"flag":true,"list":["a","b"],"nested":{"label":"l"},
                         "extra":{"deep":[1,2,{"x":null}]},"more":1.5})",
                      s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(s.Name, "n");
    EXPECT_EQ(s.Size, -12);
    EXPECT_TRUE(s.Flag);
    EXPECT_EQ(s.List, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.Nested.Label, "l");
}

// An exact name wins wherever it stands; among mere case variants the last one wins, so NAME
// followed by Name gives the value of Name.
TEST(JsonDecode, MatchesNamesIgnoringCaseButPrefersExactMatch) {
    struct {
        std::string name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"exact", R"({"name":"a"})", "a"},
        {"capitalised", R"({"Name":"b"})", "b"},
        {"upper case", R"({"NAME":"c"})", "c"},
        {"exact after variant", R"({"NAME":"variant","name":"exact"})", "exact"},
        {"exact before variant", R"({"name":"exact","Name":"variant"})", "exact"},
        {"last of several variants", R"({"NAME":"first","Name":"second"})", "second"},
        {"not a prefix match", R"({"names":"x"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sample s;
        auto err = decode(c.input, s);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(s.Name, c.expected);
    }
}

TEST(JsonDecode, NullAndMissingMembersLeaveFieldsUnchanged) {
    sample s{"keep", 9, true, {"k"}, {"kept"}};
    auto err = decode(R"({"name":null,"size":null,"flag":null,"list":null,"nested":null})", s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(s.Name, "keep");
    EXPECT_EQ(s.Size, 9);
    EXPECT_TRUE(s.Flag);
    EXPECT_EQ(s.List, std::vector<std::string>{"k"});
    EXPECT_EQ(s.Nested.Label, "kept");

    ASSERT_FALSE(decode("{}", s));
    EXPECT_EQ(s.Name, "keep");
    // A whole null value changes nothing either.
    ASSERT_FALSE(decode("null", s));
    EXPECT_EQ(s.Size, 9);
}

// Integers are judged by their spelling, not their value: 1e3 and 2.0 are whole numbers yet are
// refused. 9223372036854775808 is one above the int64_t maximum and must fail instead of wrapping.
// The last case shows that a member matched by a case variant has its type checked too.
TEST(JsonDecode, RefusesMembersOfTheWrongType) {
    struct {
        std::string name;
        std::string input;
    } cases[] = {
        {"string for number", R"({"size":"5"})"},
        {"fraction for integer", R"({"size":1.5})"},
        {"exponent for integer", R"({"size":1e3})"},
        {"integer with zero fraction", R"({"size":2.0})"},
        {"above int64", R"({"size":9223372036854775808})"},
        {"below int64", R"({"size":-9223372036854775809})"},
        {"bool for number", R"({"size":true})"},
        {"number for string", R"({"name":5})"},
        {"array for string", R"({"name":["a"]})"},
        {"string for bool", R"({"flag":"true"})"},
        {"number for bool", R"({"flag":1})"},
        {"object for list", R"({"list":{"a":"b"}})"},
        {"string for list", R"({"list":"a"})"},
        {"number in list", R"({"list":["a",1]})"},
        {"object for nested record mismatch inside", R"({"nested":{"label":3}})"},
        {"string for nested record", R"({"nested":"x"})"},
        {"case variant with wrong type", R"({"SIZE":"5"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sample s;
        auto err = decode(c.input, s);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text().rfind("json: cannot unmarshal", 0), 0u) << err.text();
    }
}

TEST(JsonDecode, ReadsIntegerLimitsAndNullListEntries) {
    sample s;
    ASSERT_FALSE(decode(R"({"size":9223372036854775807})", s));
    EXPECT_EQ(s.Size, std::numeric_limits<int64_t>::max());
    ASSERT_FALSE(decode(R"({"size":-9223372036854775808})", s));
    EXPECT_EQ(s.Size, std::numeric_limits<int64_t>::min());
    // A null entry keeps its place as an empty string, so later entries do not shift. The same
    // sample is then given [], which must clear the three entries rather than leave them.
    ASSERT_FALSE(decode(R"({"list":["a",null,"c"]})", s));
    EXPECT_EQ(s.List, (std::vector<std::string>{"a", "", "c"}));
    ASSERT_FALSE(decode(R"({"list":[]})", s));
    EXPECT_TRUE(s.List.empty());
}

TEST(JsonDecode, RefusesNonObjectsForRecords) {
    for (std::string input : {"[]", "\"x\"", "5", "true"}) {
        SCOPED_TRACE(input);
        sample s;
        auto err = decode(input, s);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text().rfind("json: cannot unmarshal", 0), 0u) << err.text();
    }
}

// Input that merely stops too early gets one fixed text, which sets it apart from malformed input,
// whose wording is not pinned here.
TEST(JsonDecode, FailsOnEmptyMalformedAndUnfinishedInput) {
    struct {
        std::string name;
        std::string input;
        std::string expected;  // exact text where it is fixed, else empty
    } cases[] = {
        {"empty", "", "unexpected end of JSON input"},
        {"whitespace only", "  \n\t", "unexpected end of JSON input"},
        {"unfinished object", R"({"name":"a")", "unexpected end of JSON input"},
        {"unfinished string", R"({"name":"a)", "unexpected end of JSON input"},
        {"garbage", "hello", ""},
        {"trailing comma", R"({"name":"a",})", ""},
        {"single quotes", "{'name':'a'}", ""},
        {"comment", R"({/*x*/"name":"a"})", ""},
        {"bad escape", R"({"name":"\q"})", ""},
        {"raw control character in string", "{\"name\":\"a\nb\"}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sample s;
        auto err = decode(c.input, s);
        ASSERT_TRUE(err);
        if (!c.expected.empty()) {
            EXPECT_EQ(err.text(), c.expected);
        }
    }
}

TEST(JsonDecode, IgnoresBytesAfterTheFirstValue) {
    for (std::string tail : {"", "\n", " trailing text", "{\"name\":\"second\"}", "}}}", "\xFF"}) {
        SCOPED_TRACE(tail);
        sample s;
        auto err = decode(R"({"name":"first"})" + tail, s);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(s.Name, "first");
    }
}

TEST(JsonDecode, WholeFormRefusesTrailingBytesButAllowsWhitespace) {
    sample s;
    EXPECT_FALSE(decodeWhole(" {\"name\":\"a\"} \r\n", s));
    EXPECT_EQ(s.Name, "a");
    EXPECT_TRUE(decodeWhole(R"({"name":"a"}x)", s));
    EXPECT_TRUE(decodeWhole(R"({"name":"a"}{})", s));
    EXPECT_TRUE(decodeWhole("", s));
}

TEST(JsonDecode, ReplacesInvalidUTF8InStrings) {
    sample s;
    auto err = decode(
        "{\"name\":\"a\xFF"
        "b\",\"list\":[\"\xC0\"]}",
        s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(s.Name,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(s.List, std::vector<std::string>{"\xEF\xBF\xBD"});
    ASSERT_FALSE(decode(R"({"name":"\u00e9\ud83d\ude00\u003c"})", s));
    EXPECT_EQ(s.Name, "\xC3\xA9\xF0\x9F\x98\x80<");
}

TEST(JsonDecode, ReadsUnpairedSurrogateEscapesAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct {
        std::string name;
        std::string escaped;
        std::string expected;
    } cases[] = {
        {"pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {"lone high at the end", R"(a\ud800)", "a" + fffd},
        {"lone low", R"(\udc00x)", fffd + "x"},
        {"high then a letter escape", R"(\ud800\u0041)", fffd + "A"},
        {"high then high then low", R"(\ud800\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
        {"escaped backslash before u", R"(\\ud800)", "\\ud800"},
        {"upper-case hex", R"(\uD800\uDC00)", "\xF0\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = R"({"name":")" + c.escaped + R"(","list":[")" + c.escaped + R"("]})";
        sample s;
        auto err = decode(body, s);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(s.Name, c.expected);
        EXPECT_EQ(s.List, std::vector<std::string>{c.expected});
        // A first read of perRead bytes ends at offset perRead, so over the loop the input is cut
        // at every offset, also in the middle of an escape and between the two halves of a pair.
        for (size_t perRead = 1; perRead <= body.size(); ++perRead) {
            testing::memoryReader reader(body, perRead);
            sample r;
            err = decode(reader, 1 << 20, r);
            ASSERT_FALSE(err) << perRead << ": " << err.text();
            EXPECT_EQ(r.Name, c.expected) << perRead;
        }
    }
}

TEST(JsonDecode, AcceptsDeepNestingInIgnoredMembers) {
    // The brackets sit in a member that no field reads, yet their nesting still has to be followed
    // to find its end. 5000 levels must pass and 20000 must give an error, which leaves the actual
    // limit free to lie between.
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    sample s;
    auto err = decode(R"({"name":"n","deep":)" + deep + "}", s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(s.Name, "n");
    // Beyond any sane depth the parser refuses instead of exhausting the stack.
    std::string tooDeep = std::string(20000, '[') + std::string(20000, ']');
    EXPECT_TRUE(decode(R"({"deep":)" + tooDeep + "}", s));
}

TEST(JsonDecode, ReadsStringMaps) {
    std::map<std::string, std::string> m;
    ASSERT_FALSE(decode(R"({"error":"code not found or expired"})", m));
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"error", "code not found or expired"}}));
    std::map<std::string, bool> ok;
    ASSERT_FALSE(decode(R"({"ok":true})", ok));
    EXPECT_EQ(ok, (std::map<std::string, bool>{{"ok", true}}));
    EXPECT_TRUE(decode(R"({"ok":"yes"})", ok));
    EXPECT_TRUE(decode(R"([])", m));
}

TEST(JsonDecode, ReaderFormStopsAtTheEndOfTheValueAtAnySplit) {
    const std::string body = R"({"name":"split","size":77,"list":["a"]} and whatever follows)";
    // The value ends after 39 bytes, where " and" begins. With perRead 1 the position must stay
    // below 40, so not even the following space may be read; with 10 the fourth read ends at 40,
    // which is below 49.
    for (size_t perRead = 1; perRead <= body.size(); ++perRead) {
        SCOPED_TRACE(perRead);
        testing::memoryReader reader(body, perRead);
        sample s;
        auto err = decode(reader, 1 << 20, s);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(s.Name, "split");
        EXPECT_EQ(s.Size, 77);
        // Nothing beyond the value's end was asked for, except what one read delivered at once.
        EXPECT_LT(reader.position(), body.find(" and") + perRead);
    }
}

TEST(JsonDecode, ReaderFormEnforcesTheLimit) {
    const size_t limit = 1 << 20;
    // A string member padded so that the value ends exactly at the limit.
    const std::string head = R"({"name":")";
    const std::string tail = R"("})";
    // head has 9 bytes and tail 2, so 1048565 letters bring the value to exactly 1048576 bytes.
    std::string exact = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(exact.size(), limit);
    struct {
        std::string name;
        std::string body;
        bool ok;
    } cases[] = {
        {"ends at the limit", exact, true},
        {"ends at the limit, more follows", exact + "garbage beyond", true},
        {"ends one byte beyond", head + std::string(limit - head.size() - tail.size() + 1, 'x') + tail,
         false},
        {"never ends", std::string(limit + 100, '['), false},
        {"escape just before the limit",
         head + std::string(limit - head.size() - tail.size() - 6, 'x') + R"(\ud800)" + tail, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The read size, 65539, does not divide the limit: fifteen full reads give 983085 bytes
        // and a sixteenth would end at 1048624, so one read can run across the limit.
        testing::memoryReader reader(c.body, 64 * 1024 + 3);
        sample s;
        auto err = decode(reader, limit, s);
        EXPECT_EQ(!err, c.ok) << err.text();
        if (c.ok) {
            EXPECT_EQ(s.Name.substr(0, 10), "xxxxxxxxxx");
        }
        EXPECT_LE(reader.position(), limit + 64 * 1024 + 3);
    }
}

TEST(JsonDecode, ReaderFormReportsStreamEndsAndFailures) {
    sample s;
    {
        testing::memoryReader reader("");
        auto err = decode(reader, 1024, s);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "unexpected end of JSON input");
    }
    {
        testing::memoryReader reader(R"({"name":)", 3);
        auto err = decode(reader, 1024, s);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "unexpected end of JSON input");
    }
    {
        // The same cut-off text as above, but now the stream itself fails, and its own error must
        // come through instead of being reported as an early end.
        testing::memoryReader reader(R"({"name":)", 3, error("connection reset"));
        auto err = decode(reader, 1024, s);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "connection reset");
    }
    {
        // One byte per read lets the value finish before the failure is reached, and a failure
        // waiting after the closing brace must not spoil it.
        testing::memoryReader reader(R"({"name":"x"})", 1, error("connection reset"));
        auto err = decode(reader, 1024, s);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(s.Name, "x");
    }
}

}  // namespace
}  // namespace moravine::json
