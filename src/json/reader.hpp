#pragma once
// Reading JSON: input matched to record members by exact name, else ignoring ASCII case, with
// strict types. Records plug in through `bool fromJSON(const moravine::json::fields&, record&)`,
// found by argument-dependent lookup, which returns false on a type mismatch.

#include "src/json/traits.hpp"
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
#include <vector>

namespace moravine::json {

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

namespace detail {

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
