/*
 * Splits a request target into host, path and query, and answers lookups on the result. make keeps
 * the path both raw and decoded but leaves the query raw; query and hasQuery walk it again on each
 * call through forEachQueryPair. A bad escape in the path therefore fails the whole request, while
 * one in the query costs only its own pair.
 */
#include "src/http/request.hpp"

#include <boost/algorithm/string/predicate.hpp>

namespace moravine::http {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class emptyReader final : public byteReader {
public:
    ioResult read(std::span<uint8_t>) override { return {0, endOfData()}; }
};

// Calls `visit(name, value)` for each well-formed pair of a query string, in order.
template <class Visit>
void forEachQueryPair(std::string_view query, Visit visit) {
    while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        // The extra one skips the '&', and min covers the last pair, which has none: "a=1&b" loses
        // 4 characters, then 1.
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        // A semicolon is not a separator, and a pair holding one is dropped, as browsers
        // and current servers agree.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // Only the first '=' splits, so "a=b=c" is "a" with "b=c", and a lone "a" has an empty
        // value. Decoding comes after splitting, so that %26 and %3D stay data instead of acting
        // as separators.
        std::string_view rawName = pair.substr(0, pair.find('='));
        std::string_view rawValue =
            rawName.size() < pair.size() ? pair.substr(rawName.size() + 1) : std::string_view();
        auto name = unescape(rawName, true);
        auto value = unescape(rawValue, true);
        if (!name || !value) continue;
        if (visit(*name, *value)) return;
    }
}

}  // namespace

std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%41" becomes 4 * 16 + 1 = 65, "A", while "%4"
            // fails. Decoded output is not scanned again, so "%2541" yields "%41".
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

result<request> request::make(std::string method, std::string_view target, int version,
                              boost::beast::http::fields headers) {
    request r;
    r.method_ = std::move(method);
    r.target_ = std::string(target);
    r.version_ = version;
    r.headers_ = std::move(headers);
    r.host_ = std::string(r.headers_[boost::beast::http::field::host]);

    std::string_view rest = target;
    if (rest == "*") {
        r.path_ = r.rawPath_ = "*";
        return r;
    }
    if (boost::algorithm::istarts_with(rest, "http://") || boost::algorithm::istarts_with(rest, "https://")) {
        // Absolute form: the authority in the target replaces the Host header (RFC 9112 3.2.2).
        rest.remove_prefix(rest.find("://") + 3);
        size_t end = rest.find_first_of("/?");
        r.host_ = std::string(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        if (rest.empty() || rest.front() == '?') r.rawPath_ = "/";
    } else if (rest.empty() || rest.front() != '/') {
        return error("invalid request target");
    }
    size_t question = rest.find('?');
    if (r.rawPath_.empty()) r.rawPath_ = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) r.rawQuery_ = std::string(rest.substr(question + 1));
    // '+' is an ordinary character in a path. "/a%2Fb" decodes to "/a/b", so segment boundaries
    // can be told only from rawPath_.
    auto path = unescape(r.rawPath_, false);
    if (!path) return error("invalid URL escape in request target");
    r.path_ = std::move(*path);
    return r;
}

// Returns an empty string both for an absent parameter and for "name="; hasQuery tells the two
// apart.
std::string request::query(std::string_view name) const {
    std::string found;
    forEachQueryPair(rawQuery_, [&](const std::string& n, std::string& v) {
        if (n != name) return false;
        found = std::move(v);
        return true;
    });
    return found;
}

bool request::hasQuery(std::string_view name) const {
    bool found = false;
    // The assignment is also the return value, so the walk stops at the first match and found
    // stays true.
    forEachQueryPair(rawQuery_, [&](const std::string& n, std::string&) { return found = (n == name); });
    return found;
}

// The view points into headers_ and is valid only as long as that field is.
std::string_view request::header(std::string_view name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? std::string_view() : std::string_view(it->value());
}

byteReader& request::body() const {
    // The reader holds no state, so one instance can serve requests on different threads.
    static emptyReader empty;
    return body_ ? *body_ : empty;
}

std::string_view request::pathValue(std::string_view name) const {
    for (const auto& [n, v] : pathValues_) {
        if (n == name) return v;
    }
    return {};
}

// Setting a name again replaces its value, which keeps names unique; views that pathValue returned
// earlier may then dangle.
void request::setPathValue(std::string name, std::string value) {
    for (auto& [n, v] : pathValues_) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    pathValues_.emplace_back(std::move(name), std::move(value));
}

}  // namespace moravine::http
