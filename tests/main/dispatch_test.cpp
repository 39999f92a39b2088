#include "tests/support/process.hpp"

#include <gtest/gtest.h>

namespace moravine::testing {
namespace {

const char* const usageText =
    "Moravine native connection engine\n"
    "usage: moravine <relay|agent|send|receive> [options]\n";

TEST(Dispatch, WordsThatAreNotModesPrintUsageAndExitTwo) {
    for (const char* word : {"help", "-h", "Send", "", "--relay", "SEND", "receiver"}) {
        SCOPED_TRACE(word);
        auto r = runProcess({moravineBinary(), word, "--flag"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, usageText);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace moravine::testing
