#include "src/desktop/open_url.hpp"

#include "src/desktop/child_process.hpp"

#include <fcntl.h>
#include <unistd.h>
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

// The command's own path: "xdg-open" is looked up on PATH, as a shell would.
std::string resolveCommand(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string candidate = folders.substr(start, end - start);
        if (candidate.empty()) candidate = ".";
        candidate += "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

}  // namespace

error openURL(const std::string& url) {
    const char* noBrowser = std::getenv("MORAVINE_TEST_NO_BROWSER");
    if (noBrowser != nullptr && std::strcmp(noBrowser, "1") == 0) return {};
    std::string command = resolveCommand(openCommand);
    if (command.empty())
        return error(std::string("exec: \"") + openCommand + "\": executable file not found in $PATH");
    auto pid = startChild({command, url}, {});
    if (!pid) return pid.err();
    // Nobody looks at the outcome, but the child must be reaped.
    std::thread([p = *pid] { waitForChild(p); }).detach();
    return {};
}

}  // namespace moravine
