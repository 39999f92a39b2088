/*
 * Reads the launcher's settings from compiled-in values and environment variables. All variables
 * go through one trimming helper, so an unset variable and one holding only white space are
 * treated alike.
 */
#include "src/desktop/launcher_settings.hpp"

#include <boost/algorithm/string/trim.hpp>

#include <cstdlib>

namespace moravine {

namespace {

std::string trimmedEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // A std::string must not be built from a null pointer, hence the test for an unset variable.
    return value == nullptr ? std::string() : boost::algorithm::trim_copy(std::string(value));
}

std::string overridden(const char* variable, const char* builtIn) {
    std::string value = trimmedEnvironment(variable);
    return value.empty() ? std::string(builtIn) : value;
}

}  // namespace

launcherSettings builtInLauncherSettings() {
    launcherSettings s;
    s.relayAddress = overridden("MORAVINE_TEST_RELAY", MORAVINE_LAUNCHER_RELAY);
    s.coordinatorURL = overridden("MORAVINE_TEST_COORDINATOR", MORAVINE_LAUNCHER_COORDINATOR);
    s.websiteOrigin = overridden("MORAVINE_TEST_SITE", MORAVINE_LAUNCHER_SITE);
    return s;
}

std::string controllerListenAddress() {
    std::string value = trimmedEnvironment("MORAVINE_TEST_LISTEN");
    if (value.size() >= 10 && value.starts_with("127.0.0.1:")) return value;
    return "127.0.0.1:8941";
}

}  // namespace moravine
