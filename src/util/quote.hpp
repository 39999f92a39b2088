#pragma once
#include <string>
#include <string_view>

namespace moravine {

// The text in double quotes, written as Go's %q writes it (strconv.Quote), since peers and
// websites compare against that form: a double quote and a backslash get a backslash; printable
// characters of any script stay as they are (isPrintableRune); \a \b \f \n \r \t \v by name;
// other characters below U+0080 as \xNN, the rest as \uNNNN or \UNNNNNNNN (lowercase hex); a
// byte that does not begin a valid UTF-8 sequence as \xNN. The result is valid UTF-8 and holds
// no control character, so a quoted name can neither end a header value nor add a line.
std::string quoteText(std::string_view text);

}  // namespace moravine
