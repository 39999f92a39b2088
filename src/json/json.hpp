#pragma once
// JSON for HTTP bodies and peer messages, written and read the way the other peers expect:
// compact output with HTML-safe string escapes and map members sorted by name; input
// matched to record members by exact name, else ignoring ASCII case, with strict types.
//
// Records plug in through two functions found by argument-dependent lookup:
//   void toJSON(moravine::json::writer&, const record&);          // writes one object
//   bool fromJSON(const moravine::json::fields&, record&);        // false on a type mismatch
// Nothing here is shared between threads; every call works on its own values.

#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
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

// Read access to the members of one JSON object, for fromJSON.
//
// get(name, out): finds the member by exact name, else by ASCII case-insensitive name (the
// last such member when several differ only in case). A missing member or a JSON null
// leaves `out` unchanged and returns true; a member of another JSON type returns false
// and remembers why (mismatch()). Integers must be JSON integers within int64: a fraction
// or an exponent fails. Lists must hold strings only (a null entry reads as "").
class fields {
public:
    explicit fields(const boost::json::object& object) : object_(object) {}

    bool get(std::string_view name, std::string& out) const;
    bool get(std::string_view name, int64_t& out) const;
    bool get(std::string_view name, bool& out) const;
    bool get(std::string_view name, std::vector<std::string>& out) const;
    // A nested record.
    template <class T>
    requires requires(const fields& f, T& t) {
        { fromJSON(f, t) } -> std::convertible_to<bool>;
    }
    bool get(std::string_view name, T& out) const {
        const boost::json::value* v = find(name);
        if (v == nullptr || v->is_null()) return true;
        if (!v->is_object()) return fail(name, *v, "object");
        fields inner(v->get_object());
        if (fromJSON(inner, out)) return true;
        mismatch_ = inner.mismatch_;
        return false;
    }

    // The member with this name (exact, else case-insensitive), or nullptr.
    const boost::json::value* find(std::string_view name) const;
    const boost::json::object& object() const { return object_; }
    // Why the last get() failed, as an error text; empty after no failure.
    const std::string& mismatch() const { return mismatch_; }

private:
    bool fail(std::string_view name, const boost::json::value& found, std::string_view wanted) const;

    const boost::json::object& object_;
    mutable std::string mismatch_;
};

// Returns `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD, one
// replacement per offending byte.
std::string sanitizeUTF8(std::string_view text);

namespace detail {

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct isStringMap : std::false_type {};
template <class V, class C, class A>
struct isStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// One parsed JSON value with the memory it lives in. Parsing uses a monotonic arena, which
// also makes freeing a deeply nested value cheap and free of recursion.
class parsed {
public:
    parsed() = default;
    parsed(const parsed&) = delete;
    parsed& operator=(const parsed&) = delete;

    // The first JSON value in `bytes`; bytes after it are not looked at.
    error parseFirst(std::string_view bytes);
    // `bytes` must be exactly one JSON value, optionally surrounded by whitespace.
    error parseWhole(std::string_view bytes);
    // The first JSON value read from `reader`, reading at most `limit` bytes.
    error parseFromReader(byteReader& reader, size_t limit);

    const boost::json::value& value() const { return value_; }

private:
    error parse(std::string_view bytes, bool whole);

    boost::json::monotonic_resource arena_;
    // Lives in arena_ (declared first), so moving a parsed value in never copies it.
    boost::json::value value_ = boost::json::value(boost::json::storage_ptr(&arena_));
};

error typeMismatch(const boost::json::value& found, std::string_view wanted);
error recordMismatch(const fields& f);
bool readStringMap(const boost::json::object& object, std::map<std::string, std::string>& out);
bool readStringMap(const boost::json::object& object, std::map<std::string, bool>& out);

template <class T>
error assign(const boost::json::value& v, T& out) {
    // A JSON null leaves the target as it is, for a whole value as for a member.
    if (v.is_null()) return {};
    if constexpr (isStringMap<T>::value) {
        if (!v.is_object() || !readStringMap(v.get_object(), out)) return typeMismatch(v, "map");
        return {};
    } else {
        if (!v.is_object()) return typeMismatch(v, "object");
        fields f(v.get_object());
        if (!fromJSON(f, out)) return recordMismatch(f);
        return {};
    }
}

}  // namespace detail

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

// Decodes the first JSON value of `bytes` into `out`; bytes after that value are not checked.
// Empty input, malformed JSON, a value that does not end within `bytes` and wrong member
// types are errors. A record target needs a JSON object (or null, which changes nothing).
template <class T>
error decode(std::string_view bytes, T& out) {
    detail::parsed p;
    if (auto err = p.parseFirst(bytes)) return err;
    return detail::assign(p.value(), out);
}

// Like decode, but the whole of `bytes` must be that one value (surrounding whitespace
// allowed): for framed messages whose length is exactly the JSON text's.
template <class T>
error decodeWhole(std::string_view bytes, T& out) {
    detail::parsed p;
    if (auto err = p.parseWhole(bytes)) return err;
    return detail::assign(p.value(), out);
}

// Reads from `reader` only until the first JSON value ends, at most `limit` bytes; a value
// that has not ended within `limit` bytes is an error. Bytes read past the value are dropped.
template <class T>
error decode(byteReader& reader, size_t limit, T& out) {
    detail::parsed p;
    if (auto err = p.parseFromReader(reader, limit)) return err;
    return detail::assign(p.value(), out);
}

}  // namespace moravine::json
