#pragma once
// What the launcher hands to every agent child: the deployment's public relay, its
// coordinator and the hosted website. The values are fixed when the executable is built
// (CMake options MORAVINE_LAUNCHER_RELAY, MORAVINE_LAUNCHER_COORDINATOR and
// MORAVINE_LAUNCHER_SITE); tests point a launcher at their own relay through the
// MORAVINE_TEST_RELAY, MORAVINE_TEST_COORDINATOR and MORAVINE_TEST_SITE environment variables.

#include <string>

namespace moravine {

struct launcherSettings {
    std::string relayAddress;    // the agent's --relay
    std::string coordinatorURL;  // the agent's --coordinator
    std::string websiteOrigin;   // the agent's --site, and the page opened once the agent is ready
    // The executable run as the agent; empty means the running executable itself.
    std::string agentExecutable;
};

// The built-in settings, each replaced by its test variable when that is set and not blank.
launcherSettings builtInLauncherSettings();

// The loopback address the agent child listens on: MORAVINE_TEST_LISTEN (white space around it
// dropped) when it begins with "127.0.0.1:" and has at least 10 characters, else
// "127.0.0.1:8941". Read afresh at every call.
std::string controllerListenAddress();

}  // namespace moravine
