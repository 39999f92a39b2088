#include "src/util/quote.hpp"

#include "src/util/printable_runes.hpp"

#include <fmt/format.h>

#include <optional>

namespace moravine {

namespace {

struct decodedRune {
    char32_t rune;
    size_t width;
};

// The UTF-8 sequence at the start of `text` (not empty), or nothing when its first byte does
// not begin a valid one: overlong forms, surrogates, values past U+10FFFF and cut sequences
// are all invalid, and only that first byte is then taken.
std::optional<decodedRune> decodeUtf8(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return decodedRune{lead, 1};
    size_t width = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xbf;
    char32_t rune = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        width = 2;
        rune = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        width = 3;
        rune = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;   // no overlong forms
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        width = 4;
        rune = lead & 0x07;
        if (lead == 0xf0) low = 0x90;   // no overlong forms
        if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
    } else {
        return std::nullopt;
    }
    if (text.size() < width) return std::nullopt;
    for (size_t i = 1; i < width; ++i) {
        const unsigned char b = byte(i);
        if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xbf)) return std::nullopt;
        rune = (rune << 6) | (b & 0x3f);
    }
    return decodedRune{rune, width};
}

void appendEscaped(std::string& out, char32_t r, std::string_view encoded) {
    if (r == '"' || r == '\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (isPrintableRune(r)) {
        out += encoded;
        return;
    }
    switch (r) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (r < 0x20 || r == 0x7f) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
}

}  // namespace

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    while (!text.empty()) {
        const auto decoded = decodeUtf8(text);
        if (!decoded) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        appendEscaped(out, decoded->rune, text.substr(0, decoded->width));
        text.remove_prefix(decoded->width);
    }
    out += '"';
    return out;
}

}  // namespace moravine
