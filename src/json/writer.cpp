/*
 * Builds compact JSON in one growing string: each element first asks separate() whether a comma is
 * due, then appends itself. The answer rests on two pieces of state, a stack with one flag for
 * each open object or array and a flag saying that a key was just written. Callers must balance
 * begin and end calls and follow each key with one value. Strings and names go through
 * appendQuoted, which also works alone on a caller's string.
 */
#include "src/json/writer.hpp"

#include "src/json/utf8_repair.hpp"

#include <charconv>

namespace moravine::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(code >> shift) & 0xF];
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // pass the ASCII test below.
        auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    appendUnicodeEscape(out, b);
                    break;
                default:
                    if (b < 0x20) {
                        appendUnicodeEscape(out, b);
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        size_t n = runeLength(text, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript source: E2 80 A8 / E2 80 A9.
        if (n == 3 && b == 0xE2 && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
            (static_cast<uint8_t>(text[i + 2]) & 0xFE) == 0xA8) {
            // The 0xFE mask above ignores the lowest bit, so both A8 and A9 arrive here and the
            // last byte tells them apart.
            appendUnicodeEscape(out, static_cast<uint8_t>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

// Traced for {"a":1,"b":2}: key a finds the flag true and clears it, value 1 only uses up
// afterKey_, and key b finds the flag false and adds the comma. Outside any container nothing is
// added.
void writer::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (first_.empty()) return;
    if (first_.back()) {
        first_.back() = false;
    } else {
        text_ += ',';
    }
}

void writer::beginObject() {
    separate();
    text_ += '{';
    // Pushed after separate(), which has to judge the enclosing container's flag and not the new
    // one.
    first_.push_back(true);
}

void writer::endObject() {
    text_ += '}';
    if (!first_.empty()) first_.pop_back();
}

void writer::beginArray() {
    separate();
    text_ += '[';
    first_.push_back(true);
}

void writer::endArray() {
    text_ += ']';
    if (!first_.empty()) first_.pop_back();
}

void writer::key(std::string_view name) {
    separate();
    appendQuoted(text_, name);
    text_ += ':';
    // The comma belongs before the name, so the coming value must not add another one after the
    // colon.
    afterKey_ = true;
}

void writer::value(std::string_view text) {
    separate();
    appendQuoted(text_, text);
}

void writer::value(const char* text) {
    if (text == nullptr) {
        null();
    } else {
        value(std::string_view(text));
    }
}

void writer::value(int64_t number) {
    separate();
    // The longest results, -9223372036854775808 here and 18446744073709551615 in the unsigned
    // overload, take 20 characters, so the conversion always fits and ec needs no check.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    text_.append(buffer, end);
}

void writer::value(uint64_t number) {
    separate();
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    text_.append(buffer, end);
}

void writer::value(bool flag) {
    separate();
    text_ += flag ? "true" : "false";
}

void writer::null() {
    separate();
    text_ += "null";
}

}  // namespace moravine::json
