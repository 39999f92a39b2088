#pragma once
// The JSON bodies of the agent API's success replies; errors are {"error": text}.

#include "src/json/json.hpp"

#include <cstdint>
#include <string>

namespace moravine {

// {"ok": true, "code": ...}: an upload begun or finished.
struct codeReply {
    std::string code;
};

// {"ok": true, "received": ...}: one part taken.
struct receivedReply {
    int64_t received = 0;
};

inline void toJSON(json::writer& w, const codeReply& r) {
    w.beginObject();
    w.member("ok", true);
    w.member("code", r.code);
    w.endObject();
}

inline void toJSON(json::writer& w, const receivedReply& r) {
    w.beginObject();
    w.member("ok", true);
    w.member("received", r.received);
    w.endObject();
}

}  // namespace moravine
