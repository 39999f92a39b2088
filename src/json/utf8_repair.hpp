#pragma once
// Repairs of text other peers send: byte sequences that are not valid UTF-8, and \u escapes of
// unpaired UTF-16 surrogates that browsers produce but the JSON parser refuses. Both become
// U+FFFD, as browsers read them.

#include <cstddef>
#include <string>
#include <string_view>

namespace moravine::json {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes there are not
// one (overlong forms, surrogates, code points above U+10FFFF, truncated sequences).
size_t runeLength(std::string_view text, size_t i);

// Returns `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD, one
// replacement per offending byte.
std::string sanitizeUTF8(std::string_view text);

// Rewrites each \u escape of an unpaired surrogate in JSON text in place as \ufffd, the same
// length, so the parser sees valid text. A backslash only ever appears inside strings in valid
// JSON, so no tokenizing is needed. Returns how many leading bytes are settled; the rest may be
// the start of an escape that needs more bytes (never when `final`).
size_t replaceLoneSurrogates(char* data, size_t size, bool final);
// False when `bytes` cannot hold a \u escape, so the repair can be skipped.
bool mayHoldSurrogateEscape(std::string_view bytes);

}  // namespace moravine::json
