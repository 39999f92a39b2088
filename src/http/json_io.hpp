#pragma once
// JSON replies and JSON request bodies: every JSON-speaking handler goes through these two,
// so status, headers, encoding and the body limit are the same everywhere.

#include "src/http/handler.hpp"
#include "src/http/request.hpp"
#include "src/json/json.hpp"

#include <chrono>
#include <map>
#include <string>

namespace moravine::http {

// The most a JSON request body may take; a value that has not ended by then is refused.
inline constexpr size_t maxJSONBodyBytes = 1 << 20;
// The most time such a body may take to arrive: 1 MiB in 30 s asks for 35 KB/s, far below any
// real link, while a client trickling its body cannot hold the request longer.
inline constexpr std::chrono::seconds maxJSONBodyTime{30};

// Sets "Content-Type: application/json" and "Cache-Control: no-store" (replacing earlier
// values), sends the status, then the value as compact JSON and a line feed. A failing write
// is ignored: the status has gone out already.
template <class T>
void writeJSON(responseWriter& w, int status, const T& value) {
    w.header().set(boost::beast::http::field::content_type, "application/json");
    w.header().set(boost::beast::http::field::cache_control, "no-store");
    w.writeHeader(status);
    std::string text = json::encode(value);
    text.push_back('\n');
    w.write(text);
}

// {"error": text}.
inline void writeJSONError(responseWriter& w, int status, const std::string& text) {
    writeJSON(w, status, std::map<std::string, std::string>{{"error", text}});
}

// Reads one JSON value (at most maxJSONBodyBytes of the body, within maxJSONBodyTime, or the
// body time the caller set before) into `target`. On any failure it answers 400
// {"error":"invalid JSON"} and returns false; the caller then writes nothing more. Bytes after
// the value are left unread.
template <class T>
bool decodeJSON(responseWriter& w, request& r, T& target) {
    if (!r.bodyDeadline()) r.limitBodyTime(maxJSONBodyTime);
    if (auto err = json::decode(r.body(), maxJSONBodyBytes, target)) {
        writeJSONError(w, 400, "invalid JSON");
        return false;
    }
    return true;
}

}  // namespace moravine::http
