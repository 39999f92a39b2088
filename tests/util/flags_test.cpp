/*
 * Exercises flagSet with a small set of flags bound to a struct: accepted spellings, defaults,
 * where parsing stops, and what is returned and printed for bad input. A set is built by makeSet,
 * parse writes into the bound fields, and args holds the words left over.
 */
#include "src/util/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace moravine {
namespace {

struct sendFlags {
    std::string file, relay;
    bool verbose = false;
    int64_t count = 0;
};

// The set is given the addresses of f's fields and of out, so both must outlive it and stay where
// they are.
flagSet makeSet(sendFlags& f, std::ostringstream& out) {
    flagSet set("send");
    set.setOutput(&out);
    set.stringVar(&f.file, "file", "", "file to send");
    set.stringVar(&f.relay, "relay", "/ip4/127.0.0.1/tcp/4001", "relay multiaddress");
    set.boolVar(&f.verbose, "verbose", false, "more output");
    set.int64Var(&f.count, "count", 3, "how many");
    return set;
}

TEST(Flags, AcceptsOneOrTwoDashesAndBothValueForms) {
    sendFlags f;
    std::ostringstream out;
    auto set = makeSet(f, out);
    // A boolean flag needs no value, so the word after --verbose is parsed as the next flag.
    ASSERT_FALSE(set.parse({"-file", "a.bin", "--relay=/dns4/x", "--verbose", "-count=7"}));
    EXPECT_EQ(f.file, "a.bin");
    EXPECT_EQ(f.relay, "/dns4/x");
    EXPECT_TRUE(f.verbose);
    EXPECT_EQ(f.count, 7);
    EXPECT_TRUE(set.args().empty());
    EXPECT_EQ(out.str(), "");
}

TEST(Flags, DefaultsHoldUntilSetAndParsingStopsAtTheFirstWord) {
    sendFlags f;
    std::ostringstream out;
    auto set = makeSet(f, out);
    ASSERT_FALSE(set.parse({"--file", "x", "report.pdf", "--relay", "ignored"}));
    EXPECT_EQ(f.file, "x");
    // The field started out empty, so this value comes from the default. The --relay after the
    // first plain word is left as an argument.
    EXPECT_EQ(f.relay, "/ip4/127.0.0.1/tcp/4001");
    EXPECT_EQ(set.args(), (std::vector<std::string>{"report.pdf", "--relay", "ignored"}));

    sendFlags g;
    auto other = makeSet(g, out);
    // The double dash ends the flags and is itself dropped from the arguments.
    ASSERT_FALSE(other.parse({"--", "--file", "x"}));
    EXPECT_EQ(g.file, "");
    EXPECT_EQ(other.args(), (std::vector<std::string>{"--file", "x"}));
}

TEST(Flags, BadInputPrintsMessageAndListAndFails) {
    struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--nope"}, "flag provided but not defined: -nope"},
        {{"-file"}, "flag needs an argument: -file"},
        {{"-count", "x1"}, "invalid value \"x1\" for flag -count: parse error"},
        {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error"},
        {{"---file"}, "bad flag syntax: ---file"},
        {{"-h"}, "flag: help requested"},
        {{"--help"}, "flag: help requested"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        sendFlags f;
        std::ostringstream out;
        auto set = makeSet(f, out);
        // Asking for help also returns an error, so callers have to tell it apart from a real
        // mistake.
        error err = set.parse(c.args);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), c.error);
        EXPECT_NE(out.str().find("Usage of send:"), std::string::npos);
        // The list shows each flag with one dash, its type and its default, whichever argument
        // failed.
        EXPECT_NE(
            out.str().find("  -relay string\n    \trelay multiaddress (default \"/ip4/127.0.0.1/tcp/4001\")"),
            std::string::npos);
    }
}

}  // namespace
}  // namespace moravine
