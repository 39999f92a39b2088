#pragma once
// Asking the system to show a page in the user's default browser.

#include "src/util/error.hpp"

#include <string>

namespace moravine {

// Starts "open URL" on macOS, "xdg-open URL" elsewhere, without waiting for it; only a
// failure to start the command is an error. With MORAVINE_TEST_NO_BROWSER exactly "1" it does
// nothing.
error openURL(const std::string& url);

}  // namespace moravine
