/*
 * Starts the binary and holds the constructor until /status answers 200 or 30 seconds pass, so a
 * test can send requests right afterwards. A desktopEnvironment has to exist first, because the
 * child copies its variables when it starts.
 */
#pragma once
// `moravine` run without arguments: the launcher serving its control page on 127.0.0.1:8939.

#include "tests/desktop/desktop_fixture.hpp"

#include <boost/json/parse.hpp>

#include <memory>

namespace moravine::testing {

inline const std::string controlAddress = "127.0.0.1:8939";

class launcherProcess {
public:
    launcherProcess() {
        process_ = std::make_unique<childProcess>(std::vector<std::string>{moravineBinary()});
        serving_ = eventually(
            [] {
                return httpRequest(controlAddress, "GET", "/status", {}, {}, std::chrono::seconds(2))
                           .status == 200;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(serving_) << process_->errText();
    }

    bool serving() const { return serving_; }
    childProcess& process() { return *process_; }

    // The status document, parsed.
    boost::json::object status() const {
        httpReply r = httpRequest(controlAddress, "GET", "/status");
        // An empty object stands for a failed request. A polling caller should test contains()
        // first, since at() throws on a missing key.
        if (r.status != 200) return {};
        return boost::json::parse(r.body).as_object();
    }

private:
    std::unique_ptr<childProcess> process_;
    bool serving_ = false;
};

}  // namespace moravine::testing
