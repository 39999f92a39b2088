#pragma once
// Runs a page-test script of tests/browser (headless Chromium driven by playwright-core) from
// a test that has started the real processes the page talks to. The script prints
// BROWSER_CHECKS=ok when every check held, or the failed check; screenshots land in the build
// folder's "artifacts" for a person to look at.

#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace moravine::testing {

inline std::string browserArtifactsDir() {
    return MORAVINE_ARTIFACTS_DIR;
}

inline processResult runBrowserScript(const std::string& script, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    setenv("MORAVINE_ARTIFACTS", MORAVINE_ARTIFACTS_DIR, 1);
    std::vector<std::string> argv = {"node", std::string(MORAVINE_SOURCE_DIR) + "/tests/browser/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, limit, std::string(MORAVINE_SOURCE_DIR) + "/tests/browser");
}

inline void expectBrowserChecksPassed(const processResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("BROWSER_CHECKS=ok"), std::string::npos) << r.out << r.err;
}

}  // namespace moravine::testing
