/*
 * Converts each stream message to and from JSON, one toJSON and fromJSON pair per message. The
 * writers test optional members for their zero value, while the readers chain their lookups with
 * &&, so the first one that fails ends the reading and leaves the later members as they were.
 */
#include "src/protocol/messages.hpp"

namespace moravine::wire {

void toJSON(json::writer& w, const streamRequest& m) {
    w.beginObject();
    w.member("capability", m.Capability);
    if (!m.Code.empty()) w.member("code", m.Code);
    w.endObject();
}

bool fromJSON(const json::fields& f, streamRequest& m) {
    return f.get("capability", m.Capability) && f.get("code", m.Code);
}

void toJSON(json::writer& w, const streamResponse& m) {
    w.beginObject();
    w.member("ok", m.OK);
    if (!m.Error.empty()) w.member("error", m.Error);
    if (!m.Name.empty()) w.member("name", m.Name);
    // An empty body writes no size, so the other side cannot tell it from a size that was not
    // given.
    if (m.Size != 0) w.member("size", m.Size);
    if (!m.SHA256.empty()) w.member("sha256", m.SHA256);
    if (!m.Encoding.empty()) w.member("encoding", m.Encoding);
    if (m.OriginalSize != 0) w.member("originalSize", m.OriginalSize);
    // Written only when true, so a missing member stands for a plain body.
    if (m.Streaming) w.member("streaming", m.Streaming);
    w.endObject();
}

bool fromJSON(const json::fields& f, streamResponse& m) {
    return f.get("ok", m.OK) && f.get("error", m.Error) && f.get("name", m.Name) && f.get("size", m.Size) &&
           f.get("sha256", m.SHA256) && f.get("encoding", m.Encoding) &&
           f.get("originalSize", m.OriginalSize) && f.get("streaming", m.Streaming);
}

void toJSON(json::writer& w, const streamComplete& m) {
    w.beginObject();
    w.member("sha256", m.SHA256);
    w.endObject();
}

bool fromJSON(const json::fields& f, streamComplete& m) {
    return f.get("sha256", m.SHA256);
}

}  // namespace moravine::wire
