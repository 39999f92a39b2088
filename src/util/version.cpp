/*
 * Joins the version and commit values with fixed text, copying each view into a string.
 */
#include "src/util/version.hpp"

namespace moravine {

std::string agentVersion() {
    return "moravine/" + std::string(version());
}

std::string versionLine() {
    return "moravine " + std::string(version()) + " (commit " + std::string(buildCommit()) + ")";
}

}  // namespace moravine
