#pragma once
// The process's limit on open descriptors. Systems start processes with a soft limit far
// below what they allow (256 on macOS, 1024 on Linux), while the agent and the relay hold a
// descriptor per connection (and the agent per cache file in use); a process may raise its own soft limit
// up to the hard one.

#include <cstdint>

namespace moravine {

// Raises the soft limit to the hard limit (on macOS to at most OPEN_MAX, the most it
// accepts); a refusal leaves the limit as it was. Returns the soft limit in force afterwards
// (2^20 for an unlimited one, 1024 when it cannot be read).
uint64_t raiseOpenFileLimit();

}  // namespace moravine
