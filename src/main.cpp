// The one entry of the moravine executable: picks the mode from the first argument and
// turns the mode's result into the exit status (0 success, 1 mode error, 2 not a mode).
// "--version" and "version" print the version line instead, as packaged tools do.

#include "src/agent/run_agent.hpp"
#include "src/cli/receive.hpp"
#include "src/cli/send.hpp"
#include "src/desktop/run_desktop.hpp"
#include "src/peer/relay_mode.hpp"
#include "src/util/allocator.hpp"
#include "src/util/error.hpp"
#include "src/util/log.hpp"
#include "src/util/version.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using modeEntry = std::function<moravine::error(const std::vector<std::string>&)>;

struct mode {
    std::string_view word;
    modeEntry entry;
};

// Modes join this table as they are built.
const std::vector<mode>& modes() {
    static const std::vector<mode> table = {
        {"relay", moravine::runRelay},
        {"agent", moravine::runAgent},
        {"send", moravine::runSend},
        {"receive", moravine::runReceive},
    };
    return table;
}

void usage() {
    std::fputs(
        "Moravine native connection engine\n"
        "usage: moravine <relay|agent|send|receive> [options]\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv) {
    moravine::tuneAllocatorForStreaming();
    moravine::error err;
    if (argc < 2) {
        err = moravine::runDesktop();
    } else {
        const std::string word = argv[1];
        if (word == "--version" || word == "version") {
            std::puts(moravine::versionLine().c_str());
            return 0;
        }
        const auto found =
            std::find_if(modes().begin(), modes().end(), [&](const mode& m) { return m.word == word; });
        if (found == modes().end()) {
            usage();
            return 2;
        }
        err = found->entry(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (err) {
        moravine::logLine(err.text());
        return 1;
    }
    return 0;
}
