/*
 * Checks that one member table, returned by jsonFields(), drives both writing a struct as JSON and
 * reading it back. Texts are compared exactly, so member order and the absence of whitespace
 * count. decode and decodeWhole return an error that tests true on failure, so success is asserted
 * as false. A view swaps in another table for the same object.
 */
#include "src/json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace moravine::json {
namespace {

struct part {
    std::string Label;
    static constexpr auto jsonFields() { return std::tuple{member("label", &part::Label)}; }
};

struct offer {
    std::string Name;
    int64_t Size = 0;
    bool Ready = false;
    std::vector<std::string> Tags;
    std::string Note;  // left out while empty
    part Part;

    static constexpr auto jsonFields() {
        return std::tuple{member("name", &offer::Name),
                          member("size", &offer::Size),
                          member("ready", &offer::Ready),
                          member("tags", &offer::Tags),
                          member("note", &offer::Note, presence::unlessZero),
                          member("part", &offer::Part)};
    }
};

TEST(JsonRecord, OneTableWritesAndReadsTheMembersInItsOrder) {
    offer o{"a.txt", 42, true, {"x", "y"}, "", {"inner"}};
    const std::string text = encode(o);
    EXPECT_EQ(text, R"({"name":"a.txt","size":42,"ready":true,"tags":["x","y"],"part":{"label":"inner"}})");

    // Note is absent from the text, so it keeps its default here; the nested part is read through
    // its own table.
    offer back;
    ASSERT_FALSE(decode(text, back));
    EXPECT_EQ(back.Name, "a.txt");
    EXPECT_EQ(back.Size, 42);
    EXPECT_TRUE(back.Ready);
    EXPECT_EQ(back.Tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(back.Note, "");
    EXPECT_EQ(back.Part.Label, "inner");

    o.Note = "fragile";
    EXPECT_EQ(
        encode(o),
        R"({"name":"a.txt","size":42,"ready":true,"tags":["x","y"],"note":"fragile","part":{"label":"inner"}})");
}

TEST(JsonRecord, ZeroValuesAreLeftOutOnlyWhereTheTableSaysSo) {
    struct flags {
        bool On = false;
        int64_t Count = 0;
        std::string Text;
        std::vector<std::string> Items;
        bool Always = false;
        static constexpr auto jsonFields() {
            return std::tuple{member("on", &flags::On, presence::unlessZero),
                              member("count", &flags::Count, presence::unlessZero),
                              member("text", &flags::Text, presence::unlessZero),
                              member("items", &flags::Items, presence::unlessZero),
                              member("always", &flags::Always)};
        }
    };
    EXPECT_EQ(encode(flags{}), R"({"always":false})");
    // Zero is judged by the member's type: -1 is written, and a list holding one empty string is
    // not an empty list, so it comes out as [""].
    EXPECT_EQ(encode(flags{true, -1, "t", {""}, true}),
              R"({"on":true,"count":-1,"text":"t","items":[""],"always":true})");
}

TEST(JsonRecord, ReadingStopsAtAMemberOfTheWrongType) {
    offer o;
    error err = decode(R"({"name":"kept","size":"big","ready":true})", o);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("size"), std::string::npos) << err.text();
    // Members are stored as they are read: name came before the failure and stays, while ready
    // came after it and keeps its default. A failed decode can leave the object partly filled.
    EXPECT_EQ(o.Name, "kept");
    EXPECT_FALSE(o.Ready);
}

TEST(JsonRecord, AViewWritesAndReadsOnlyItsTable) {
    constexpr auto nameAndSize = std::tuple{member("size", &offer::Size), member("name", &offer::Name)};
    const offer o{"b.bin", 7, true, {"t"}, "n", {"p"}};
    EXPECT_EQ(encode(view(o, nameAndSize)), R"({"size":7,"name":"b.bin"})");

    offer into;
    // Set opposite to the input's false, so a write to a member outside the table would show.
    into.Ready = true;
    auto v = view(into, nameAndSize);
    // The input has name first, the table size first: members are found by key, not position, and
    // keys the table lacks are skipped without an error.
    ASSERT_FALSE(decodeWhole(R"({"name":"c","size":9,"ready":false,"tags":["ignored"]})", v));
    EXPECT_EQ(into.Name, "c");
    EXPECT_EQ(into.Size, 9);
    EXPECT_TRUE(into.Ready);
    EXPECT_TRUE(into.Tags.empty());
}

}  // namespace
}  // namespace moravine::json
