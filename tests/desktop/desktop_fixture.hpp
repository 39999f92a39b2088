#pragma once
// What the launcher tests share: a private desktop data folder (XDG_CACHE_HOME points into a
// scratch folder, so the data folder is <scratch>/Moravine), a free port for the agent child,
// no browser, and waiting for the controller or the launcher to reach a state.

#include "src/desktop/desktop_controller.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace moravine::testing {

// Sets the launcher's environment for this test process and the children it starts.
class desktopEnvironment {
public:
    desktopEnvironment() {
        setenv("XDG_CACHE_HOME", scratch_.path().c_str(), 1);
        setenv("MORAVINE_TEST_NO_BROWSER", "1", 1);
        agentListen_ = "127.0.0.1:" + std::to_string(freeLoopbackPort());
        setenv("MORAVINE_TEST_LISTEN", agentListen_.c_str(), 1);
    }

    std::filesystem::path dataDir() const { return scratch_.path() / "Moravine"; }
    const std::string& agentListen() const { return agentListen_; }

    // A cache file of `size` bytes under "uploads" or "archives".
    void putCacheFile(const std::string& folder, const std::string& name, size_t size) const {
        std::filesystem::create_directories(dataDir() / folder);
        std::ofstream(dataDir() / folder / name, std::ios::binary) << std::string(size, 'x');
    }

    bool cacheFoldersEmpty() const {
        for (const char* folder : {"uploads", "archives"}) {
            std::error_code ec;
            if (!std::filesystem::is_directory(dataDir() / folder, ec)) return false;
            if (!std::filesystem::is_empty(dataDir() / folder, ec)) return false;
        }
        return true;
    }

private:
    scratchDir scratch_;
    std::string agentListen_;
};

// Polls `condition` every 20 ms until it holds or `limit` passes; true when it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace moravine::testing
