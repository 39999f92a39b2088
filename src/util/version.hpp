#pragma once
// The release this executable is and the commit it was built from. The version is set once, in
// the top CMakeLists.txt; both values live in one generated source, so a new commit rebuilds
// one tiny file and relinks, nothing else.

#include <string>
#include <string_view>

namespace moravine {

// X.Y.Z, as project() in CMakeLists.txt names it.
std::string_view version();

// The commit as `git describe --always --dirty` abbreviates it, or "unknown" when the
// sources were not a git checkout.
std::string_view buildCommit();

// What identify announces to other peers: "moravine/X.Y.Z".
std::string agentVersion();

// The line `moravine --version` prints: "moravine X.Y.Z (commit abcdef1)".
std::string versionLine();

}  // namespace moravine
