#pragma once
// Captures the stack's log lines for one test and restores standard error afterwards.

#include "p2p/core/log.hpp"
#include "tests/p2p/blocking/host_fixture.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace p2p::testing {

class logCapture {
public:
    logCapture() {
        log::setSink([this](std::string_view line) {
            {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
            }
            count_.add();
        });
    }
    ~logCapture() {
        log::setSink({});
        log::enableAll(false);
    }
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    // Waits until `n` lines have arrived (safety bound only).
    bool waitFor(size_t n) { return count_.waitFor(n); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    counter count_;
};

}  // namespace p2p::testing
