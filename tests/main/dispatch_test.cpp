/*
 * Runs the built binary with various first words and checks the exit code and both output streams:
 * usage goes to standard error with code 2, the version to standard output with code 0, and the
 * other stream stays empty.
 */
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace moravine::testing {
namespace {

const char* const usageText =
    "Moravine native connection engine\n"
    "usage: moravine <relay|agent|send|receive> [options]\n";

TEST(Dispatch, WordsThatAreNotModesPrintUsageAndExitTwo) {
    // Matching is exact: case variants, the empty word and "receiver", which merely begins with a
    // mode's name, are all refused.
    for (const char* word : {"help", "-h", "Send", "", "--relay", "SEND", "receiver", "-v", "-version",
                             "Version", "--VERSION"}) {
        SCOPED_TRACE(word);
        auto r = runProcess({moravineBinary(), word, "--flag"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, usageText);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Dispatch, VersionWordsPrintTheVersionLineAndExitZero) {
    const std::regex line(R"(moravine [0-9]+\.[0-9]+\.[0-9]+ \(commit ([0-9a-f]{7,}(-dirty)?|unknown)\)\n)");
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"version"},
        {"--version", "--flag"},
    };
    // Holds the first run's output, so each spelling must print the identical line, not just one
    // of the right shape.
    std::string first;
    for (const auto& words : cases) {
        std::vector<std::string> argv{moravineBinary()};
        argv.insert(argv.end(), words.begin(), words.end());
        SCOPED_TRACE(words[0]);
        auto r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
        EXPECT_EQ(r.err, "");
        if (first.empty()) first = r.out;
        EXPECT_EQ(r.out, first);
    }
}

}  // namespace
}  // namespace moravine::testing
