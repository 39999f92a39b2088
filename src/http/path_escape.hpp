#pragma once
// Percent-escapes a text for use as one segment of a URL path: everything but the unreserved
// characters of RFC 3986 (letters, digits, "-", ".", "_", "~") becomes %XX. A code taken from
// a website or a command line then reaches the coordinator as the same text in the same
// segment, whatever it holds ("/", "?", "#", "..", spaces): never as another route.

#include <string>
#include <string_view>

namespace moravine::http {

inline std::string pathSegmentEscape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '~' || (c == '.' && text != "." && text != "..");
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace moravine::http
