/*
 * Replaces text that cannot be valid Unicode with U+FFFD, at two levels. sanitizeUTF8 works on
 * string bytes, stepping by runeLength, and returns a new string. replaceLoneSurrogates works on
 * raw JSON text before parsing and edits it in place, never changing its length.
 */
#include "src/json/utf8_repair.hpp"

#include <cstdint>
#include <cstring>

namespace moravine::json {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of "\uXXXX" at data[i], or -1 when the bytes there are not such an escape.
long escapedUnit(const char* data, size_t size, size_t i) {
    if (size - i < 6 || data[i] != '\\' || data[i + 1] != 'u') return -1;
    long unit = 0;
    for (size_t k = 2; k < 6; ++k) {
        int h = hexValue(data[i + k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

}  // namespace

// Needs i < text.size(). Returns 0 for an invalid or cut-off sequence. The narrowed second-byte
// ranges exclude overlong forms, surrogates and values above U+10FFFF: ED A0 80 gives 0.
size_t runeLength(std::string_view text, size_t i) {
    auto at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t b = at(i);
    if (b < 0x80) return 1;
    size_t n;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < n) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    }
    return n;
}

std::string sanitizeUTF8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t n = runeLength(text, i);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    while (i < text.size()) {
        size_t n = runeLength(text, i);
        // One replacement per bad byte, so ED A0 80 becomes three.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Returns how many leading bytes are ready to parse. Unless `final`, an escape cut off at the end
// is excluded, and the caller must present it again with more data.
size_t replaceLoneSurrogates(char* data, size_t size, bool final) {
    size_t i = 0;
    while (i < size) {
        if (data[i] != '\\') {
            ++i;
            continue;
        }
        if (size - i < 2) return final ? size : i;
        if (data[i + 1] != 'u') {
            // Skipping both characters keeps an escaped backslash followed by the plain text ud800
            // from being taken for an escape.
            i += 2;
            continue;
        }
        if (size - i < 6) return final ? size : i;
        long unit = escapedUnit(data, size, i);
        bool lone = false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            lone = true;
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high half can be judged only with the six bytes after it.
            if (size - i < 12 && !final) return i;
            long next = escapedUnit(data, size, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i += 12;
                continue;
            }
            lone = true;
        }
        // Same length as the escape it overwrites, so offsets hold. Only this half is skipped; the
        // next escape is judged by itself.
        if (lone) std::memcpy(data + i, "\\ufffd", 6);
        i += 6;
    }
    return size;
}

bool mayHoldSurrogateEscape(std::string_view bytes) {
    return bytes.find("\\u") != std::string_view::npos;
}

}  // namespace moravine::json
