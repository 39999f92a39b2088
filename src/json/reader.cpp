/*
 * Turns JSON text into a Boost value, then copies that value into C++ targets under strict type
 * rules. Parsing comes first: parse and parseFromReader replace lone surrogate escapes, feed a
 * stream parser and leave the result in value_, which lives in the arena. The decode templates
 * then hand it to readStringMap or to a record's fromJSON, which pulls members through fields. A
 * failed get leaves its reason in mismatch_, and recordMismatch makes that the returned error.
 */
#include "src/json/reader.hpp"

#include "src/json/utf8_repair.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <cstring>

namespace moravine::json {

namespace {

// All three numeric kinds read "number", so 1.5 given to an int64 member is reported as "cannot
// unmarshal number into field ... of type int64".
std::string_view kindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "number";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::object:
            return "object";
    }
    return "value";
}

// Bytes outside A-Z are compared as they are, so accented letters match only in the same case.
bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The parser lets invalid UTF-8 through, so strings and map keys must pass here on their way out;
// a value taken straight from find still holds the raw bytes.
std::string toString(const boost::json::string& s) {
    return sanitizeUTF8(std::string_view(s.data(), s.size()));
}

// Other JSON decoders commonly allow 10000 levels of nesting; Boost's default of 32 would refuse documents
// that peers consider valid (deep values inside members we ignore).
boost::json::parse_options parseOptions() {
    boost::json::parse_options opt;
    opt.max_depth = 10000;
    // Invalid UTF-8 inside strings is replaced with U+FFFD when read, not refused.
    opt.allow_invalid_utf8 = true;
    return opt;
}

const std::string endOfInputText = "unexpected end of JSON input";

// Input that stops too early, empty input included, gets one fixed text; other parser errors carry
// Boost's own message.
error parserError(const boost::system::error_code& ec) {
    if (ec == boost::json::error::incomplete) return error(endOfInputText);
    return error("invalid JSON: " + ec.message());
}

bool isJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// After this many reads in a row that bring nothing, the reader is considered broken.
constexpr int maxEmptyReads = 100;

}  // namespace

const boost::json::value* fields::find(std::string_view name) const {
    if (auto it = object_.find(name); it != object_.end()) return &it->value();
    const boost::json::value* found = nullptr;
    // The loop runs on after a match: asked for "id" with "ID" and then "Id" present, it returns
    // the value of "Id".
    for (const auto& member : object_) {
        if (equalFoldASCII(member.key(), name)) found = &member.value();
    }
    return found;
}

// Returns false so that a getter can record the reason and fail in one statement. A later
// successful get does not clear the text. mismatch_ is mutable because the getters are const.
bool fields::fail(std::string_view name, const boost::json::value& found, std::string_view wanted) const {
    mismatch_ = "json: cannot unmarshal " + std::string(kindName(found)) + " into field " +
                std::string(name) + " of type " + std::string(wanted);
    return false;
}

bool fields::get(std::string_view name, std::string& out) const {
    const boost::json::value* v = find(name);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return fail(name, *v, "string");
    out = toString(v->get_string());
    return true;
}

// For example -5 is accepted, while 5.0, 5e0 and 9223372036854775808 fail.
bool fields::get(std::string_view name, int64_t& out) const {
    const boost::json::value* v = find(name);
    if (v == nullptr || v->is_null()) return true;
    // Boost keeps integers that fit in int64 as int64, larger ones as uint64, and anything
    // with a fraction or an exponent as double; only the first is an int64 value.
    if (!v->is_int64()) return fail(name, *v, "int64");
    out = v->get_int64();
    return true;
}

bool fields::get(std::string_view name, bool& out) const {
    const boost::json::value* v = find(name);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_bool()) return fail(name, *v, "bool");
    out = v->get_bool();
    return true;
}

bool fields::get(std::string_view name, std::vector<std::string>& out) const {
    const boost::json::value* v = find(name);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_array()) return fail(name, *v, "[]string");
    // Entries are gathered aside and moved in at the end, so a bad entry halfway leaves `out` as
    // it was.
    std::vector<std::string> items;
    items.reserve(v->get_array().size());
    for (const auto& item : v->get_array()) {
        if (item.is_null()) {
            items.emplace_back();
        } else if (item.is_string()) {
            items.push_back(toString(item.get_string()));
        } else {
            return fail(name, item, "string");
        }
    }
    out = std::move(items);
    return true;
}

namespace detail {

error typeMismatch(const boost::json::value& found, std::string_view wanted) {
    return error("json: cannot unmarshal " + std::string(kindName(found)) + " into value of type " +
                 std::string(wanted));
}

// The general text covers a fromJSON that returned false without any get having failed, such as
// one that rejects a value by its own check.
error recordMismatch(const fields& f) {
    if (f.mismatch().empty()) return error("json: cannot unmarshal object");
    return error(f.mismatch());
}

// Replaces the whole of `out` on success and leaves it untouched on failure; nothing is merged. A
// null entry still creates its key, with an empty string, unlike a null record member, which
// changes nothing.
bool readStringMap(const boost::json::object& object, std::map<std::string, std::string>& out) {
    std::map<std::string, std::string> result;
    for (const auto& member : object) {
        const auto& v = member.value();
        if (v.is_null()) {
            result[toString(member.key())];
        } else if (v.is_string()) {
            result[toString(member.key())] = toString(v.get_string());
        } else {
            return false;
        }
    }
    out = std::move(result);
    return true;
}

bool readStringMap(const boost::json::object& object, std::map<std::string, bool>& out) {
    std::map<std::string, bool> result;
    for (const auto& member : object) {
        const auto& v = member.value();
        // Indexing alone inserts the key with false.
        if (v.is_null()) {
            result[toString(member.key())];
        } else if (v.is_bool()) {
            result[toString(member.key())] = v.get_bool();
        } else {
            return false;
        }
    }
    out = std::move(result);
    return true;
}

error parsed::parse(std::string_view bytes, bool whole) {
    std::string fixed;
    if (mayHoldSurrogateEscape(bytes)) {
        fixed.assign(bytes);
        replaceLoneSurrogates(fixed.data(), fixed.size(), true);
        bytes = fixed;
    }
    boost::json::stream_parser p(boost::json::storage_ptr(), parseOptions());
    // The storage given to the constructor serves the parser's own temporary needs; reset is what
    // places the parsed value in the arena, so that release can be moved into value_ without a
    // copy.
    p.reset(boost::json::storage_ptr(&arena_));
    boost::system::error_code ec;
    size_t used = p.write_some(bytes.data(), bytes.size(), ec);
    if (ec) return parserError(ec);
    // A top-level number such as 12 has no closing character, so the parser is not done until
    // finish says no more digits follow. Truncated text fails here as incomplete.
    if (!p.done()) {
        p.finish(ec);
        if (ec) return parserError(ec);
        used = bytes.size();
    }
    if (whole) {
        for (size_t i = used; i < bytes.size(); ++i) {
            if (!isJSONSpace(bytes[i])) return error("invalid JSON: unexpected bytes after the value");
        }
    }
    value_ = p.release();
    return {};
}

error parsed::parseFirst(std::string_view bytes) {
    return parse(bytes, false);
}

error parsed::parseWhole(std::string_view bytes) {
    return parse(bytes, true);
}

error parsed::parseFromReader(byteReader& reader, size_t limit) {
    boost::json::stream_parser p(boost::json::storage_ptr(), parseOptions());
    p.reset(boost::json::storage_ptr(&arena_));
    boost::system::error_code ec;
    // Room for one read plus the few bytes of an escape held back between reads.
    std::vector<char> buffer(std::min<size_t>(limit, 64 * 1024) + 16);
    size_t held = 0;   // bytes at the front of `buffer` read but not yet given to the parser
    size_t total = 0;  // bytes read from `reader`
    size_t fed = 0;    // bytes given to the parser
    int emptyReads = 0;
    // One byte beyond the limit is requested so that a value ending exactly at the limit,
    // followed by the end of the data, is told apart from a longer body.
    for (;;) {
        // With a limit of 10 the first read asks for up to 11 bytes. If 11 arrive, only 10 are
        // fed, and a value still open then is an error. At most 11 bytes are ever held back, so
        // the 16 spare bytes keep `want` above zero.
        size_t want = std::min(buffer.size() - held, limit + 1 - total);
        ioResult r = reader.read(std::span(reinterpret_cast<uint8_t*>(buffer.data()) + held, want));
        size_t n = std::min(r.count, want);
        total += n;
        size_t available = held + n;
        size_t usable = std::min(available, limit - fed);
        // No later bytes will be fed after a read error or once the limit is passed, so a cut-off
        // escape must go to the parser now instead of being held.
        bool final = r.err || usable < available;
        size_t ready = replaceLoneSurrogates(buffer.data(), usable, final);
        if (ready > 0) {
            p.write_some(buffer.data(), ready, ec);
            if (ec) return parserError(ec);
            fed += ready;
        }
        // Tested before the limit and r.err, so a value completed by this read succeeds even if
        // the same read also reported an error.
        if (p.done()) break;
        if (total > limit) return error("JSON value does not end within " + std::to_string(limit) + " bytes");
        // The unfinished escape moves to the front so the next read continues it; the regions may
        // overlap, hence memmove.
        std::memmove(buffer.data(), buffer.data() + ready, available - ready);
        held = available - ready;
        if (r.err) {
            if (!isEndOfData(r.err)) return r.err;
            p.finish(ec);
            if (ec) return parserError(ec);
            break;
        }
        if (n == 0 && ++emptyReads >= maxEmptyReads)
            return error("multiple Read calls return no data or error");
        if (n > 0) emptyReads = 0;
    }
    value_ = p.release();
    return {};
}

}  // namespace detail

}  // namespace moravine::json
