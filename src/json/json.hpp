#pragma once
// JSON for HTTP bodies and peer messages, written and read the way the other peers expect:
// compact output with HTML-safe string escapes and map members sorted by name; input
// matched to record members by exact name, else ignoring ASCII case, with strict types.
//
// Records plug in through two functions found by argument-dependent lookup:
//   void toJSON(moravine::json::writer&, const record&);          // writes one object
//   bool fromJSON(const moravine::json::fields&, record&);        // false on a type mismatch
// Nothing here is shared between threads; every call works on its own values.

#include "src/json/reader.hpp"
#include "src/json/utf8_repair.hpp"
#include "src/json/writer.hpp"
