#pragma once
// Where `receive` puts the bytes it gets, and how they become final once the digest is
// verified: a file under a claimed name (written as a part file, renamed at the end), an
// archive unpacked into a hidden staging folder and moved into place at the end, or standard
// output (bytes reach the pipe before the check can end; the exit status tells the outcome).
// An output dropped before commit() leaves nothing under a final name (a file's part file
// stays beside it, for a look at what arrived).

#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace moravine {

class receivedOutput {
public:
    virtual ~receivedOutput() = default;
    // Takes the body's (decoded) bytes.
    virtual byteWriter& sink() = 0;
    // The body ended: flush and close what is being written.
    virtual error finishBody() = 0;
    // The digest was verified: make the result final. Gives the path to report.
    virtual result<std::string> commit() = 0;
};

// The file `offeredName` (as receivedFileName makes it safe) in `folder`, never replacing one.
result<std::unique_ptr<receivedOutput>> fileOutput(const std::filesystem::path& folder,
                                                   const std::string& offeredName);
// The tar stream unpacked into `folder`; `gzip` when the bytes are still gzip-compressed.
// Each top-level entry is moved into `folder` under a name no existing entry has.
result<std::unique_ptr<receivedOutput>> extractedOutput(const std::filesystem::path& folder, bool gzip);
// Standard output.
std::unique_ptr<receivedOutput> standardOutput();

}  // namespace moravine
