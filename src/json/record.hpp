#pragma once
// Records whose members are listed once. A record names its JSON members in one table, in the
// order they are written, and that table drives both toJSON and fromJSON:
//
//   struct streamRequest {
//       std::string Capability;
//       std::string Code;
//       static constexpr auto jsonFields() {
//           return std::tuple{json::member("capability", &streamRequest::Capability),
//                             json::member("code", &streamRequest::Code, json::presence::unlessZero)};
//       }
//   };
//
// A table can also describe another shape of a record (a subset, another order): json::view
// pairs a record with such a table for encode and decode.

#include "src/json/reader.hpp"
#include "src/json/writer.hpp"

#include <string_view>
#include <tuple>

namespace moravine::json {

// When a member is written.
enum class presence {
    always,     // every time
    unlessZero  // left out when empty, zero or false
};

// One member of a record: its JSON name and where the record keeps it.
template <class R, class M>
struct memberSpec {
    std::string_view name;
    M R::*field;
    presence when;
};

template <class R, class M>
constexpr memberSpec<R, M> member(std::string_view name, M R::*field, presence when = presence::always) {
    return {name, field, when};
}

namespace detail {

// Empty strings and lists, zero numbers, false; a nested record is never zero.
template <class M>
bool isZero(const M& v) {
    if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else if constexpr (requires { v == M{}; }) {
        return v == M{};
    } else {
        return false;
    }
}

template <class R, class Table>
void writeMembers(writer& w, const R& record, const Table& table) {
    w.beginObject();
    std::apply(
        [&](const auto&... spec) {
            auto one = [&](const auto& s) {
                const auto& v = record.*(s.field);
                if (s.when == presence::unlessZero && isZero(v)) return;
                w.member(s.name, v);
            };
            (one(spec), ...);
        },
        table);
    w.endObject();
}

// Stops at the first member of the wrong type (fields::mismatch says which).
template <class R, class Table>
bool readMembers(const fields& f, R& record, const Table& table) {
    return std::apply([&](const auto&... spec) { return (f.get(spec.name, record.*(spec.field)) && ...); },
                      table);
}

}  // namespace detail

// A record type that lists its members with `static constexpr auto jsonFields()`.
template <class R>
concept describedRecord = requires {
    R::jsonFields();
};

template <describedRecord R>
void toJSON(writer& w, const R& record) {
    detail::writeMembers(w, record, R::jsonFields());
}

template <describedRecord R>
bool fromJSON(const fields& f, R& record) {
    return detail::readMembers(f, record, R::jsonFields());
}

// `record` seen through `table` (a tuple of member specs): encode(view(t, table)) writes only
// the table's members; decode into a view sets only those.
template <class R, class Table>
struct recordView {
    R* record;
    Table table;
};

template <class R, class Table>
recordView<R, Table> view(R& record, const Table& table) {
    return {&record, table};
}

template <class R, class Table>
void toJSON(writer& w, const recordView<R, Table>& v) {
    detail::writeMembers(w, *v.record, v.table);
}

template <class R, class Table>
bool fromJSON(const fields& f, recordView<R, Table>& v) {
    return detail::readMembers(f, *v.record, v.table);
}

}  // namespace moravine::json
