#pragma once
// The Debian package that scripts/package built for this test run (the package_build test
// makes it first), and small helpers to ask dpkg about it.

#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace moravine::testing {

// The one moravine_*.deb in the package build folder; empty (with a failure) otherwise.
inline std::string packageFile() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(MORAVINE_PACKAGE_DIR, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("moravine_") && name.ends_with(".deb")) found.push_back(entry.path().string());
    }
    EXPECT_EQ(found.size(), 1u) << "packages in " << MORAVINE_PACKAGE_DIR;
    return found.size() == 1 ? found[0] : "";
}

// Runs a command; its standard output, with a failure when it does not exit 0.
inline std::string commandOutput(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto r = runProcess(argv, limit);
    std::string line;
    for (const auto& word : argv) line += word + " ";
    EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.out << r.err;
    return r.out;
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// "X.Y.Z" from `moravine --version` of the executable under test.
inline std::string versionOf(const std::string& binary) {
    auto words = commandOutput({binary, "--version"});
    std::istringstream in(words);
    std::string name, version;
    in >> name >> version;
    return version;
}

}  // namespace moravine::testing
