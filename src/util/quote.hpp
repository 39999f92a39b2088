#pragma once
#include <string>
#include <string_view>

namespace moravine {

// The text in double quotes with quotes, backslashes and unprintable bytes escaped
// (\n, \t, \r, \xNN), as log lines quote names that came from outside.
std::string quoteText(std::string_view text);

}  // namespace moravine
