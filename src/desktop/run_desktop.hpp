#pragma once
// The desktop launcher, what the executable runs without arguments: one launcher per user
// session serves the control page on 127.0.0.1:8939 and runs the agent on request.

#include "src/util/error.hpp"

namespace moravine {

// Opens the page of a launcher that already answers and returns at once; otherwise serves
// until serving fails, then stops the agent and returns the serving error.
error runDesktop();

}  // namespace moravine
