#include "src/desktop/open_url.hpp"

#include "src/desktop/child_process.hpp"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace moravine {

namespace {

#ifdef __APPLE__
constexpr const char* openCommand = "/usr/bin/open";
#else
constexpr const char* openCommand = "xdg-open";
#endif

}  // namespace

error openURL(const std::string& url) {
    const char* noBrowser = std::getenv("MORAVINE_TEST_NO_BROWSER");
    if (noBrowser != nullptr && std::strcmp(noBrowser, "1") == 0) return {};
    auto pid = startChild({openCommand, url}, {});
    if (!pid) return pid.err();
    // Nobody looks at the outcome, but the child must be reaped.
    std::thread([p = *pid] { waitForChild(p); }).detach();
    return {};
}

}  // namespace moravine
