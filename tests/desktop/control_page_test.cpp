/*
 * Gives the launcher a private data folder, a live relay and one cached upload, then has a browser
 * script drive its control page and checks the outcome and the picture left behind. Variables are
 * set before the launcher starts, because a child copies its environment then.
 */
#include "tests/desktop/launcher_process.hpp"
#include "tests/support/browser_script.hpp"

#include <gtest/gtest.h>

namespace moravine::testing {
namespace {

TEST(ControlPage, DrivesTheLauncherInARealBrowser) {
    desktopEnvironment env;
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    setenv("MORAVINE_TEST_RELAY", relay.address().c_str(), 1);
    setenv("MORAVINE_TEST_COORDINATOR", relay.coordinator().c_str(), 1);
    setenv("MORAVINE_TEST_SITE", "http://127.0.0.1:9", 1);
    env.putCacheFile("uploads", "123456.wire", 1536);
    launcherProcess launcher;
    ASSERT_TRUE(launcher.serving());

    processResult r = runBrowserScript("control_page.mjs", {"http://127.0.0.1:8939", env.dataDir().string()});
    expectBrowserChecksPassed(r);
    EXPECT_TRUE(std::filesystem::exists(browserArtifactsDir() + "/control-page-running.png"));
}

}  // namespace
}  // namespace moravine::testing
