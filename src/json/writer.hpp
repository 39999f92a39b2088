#pragma once
// Writing JSON: compact output with HTML-safe string escapes and map members sorted by name.
// Records plug in through `void toJSON(moravine::json::writer&, const record&)`, found by
// argument-dependent lookup, which writes one object.

#include "src/json/traits.hpp"

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace moravine::json {

class writer;

template <class T>
void writeValue(writer& w, const T& v);

// Builds compact JSON text. Separators are placed by the writer; the caller only says what
// comes next. Strings are escaped as JSON requires, plus <, >, &, U+2028 and U+2029 as \u
// escapes so the text is safe inside HTML; bytes that are not valid UTF-8 become \ufffd.
class writer {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);

    void value(std::string_view text);
    void value(const char* text);  // nullptr writes null
    void value(int64_t number);
    void value(uint64_t number);
    void value(bool flag);
    void null();
    // Other integer types (int, unsigned, size_t...) without ambiguity against bool.
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, int64_t> &&
             !std::same_as<I, uint64_t>) void value(I number) {
        if constexpr (std::is_signed_v<I>) {
            value(static_cast<int64_t>(number));
        } else {
            value(static_cast<uint64_t>(number));
        }
    }

    // key(name) followed by the value: scalars, strings, vectors, string-keyed maps or records.
    template <class V>
    void member(std::string_view name, const V& v) {
        key(name);
        writeValue(*this, v);
    }

    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

private:
    void separate();

    std::string text_;
    // One entry per open object or array: true until its first element is written.
    std::vector<bool> first_;
    bool afterKey_ = false;
};

// Appends `text` as a quoted JSON string with the escapes described at `writer`.
void appendQuoted(std::string& out, std::string_view text);

template <class T>
void writeValue(writer& w, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        w.value(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.value(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.value(std::string_view(v));
    } else if constexpr (detail::isVector<T>::value) {
        w.beginArray();
        for (const auto& item : v) writeValue(w, item);
        w.endArray();
    } else if constexpr (detail::isStringMap<T>::value) {
        // std::map<std::string, ...> iterates in byte order of the names, which is the order
        // the members must appear in.
        w.beginObject();
        for (const auto& [name, item] : v) w.member(name, item);
        w.endObject();
    } else {
        toJSON(w, v);
    }
}

// Compact JSON text of `v`, without a trailing newline.
template <class T>
std::string encode(const T& v) {
    writer w;
    writeValue(w, v);
    return w.take();
}

}  // namespace moravine::json
