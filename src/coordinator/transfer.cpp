/*
 * Writes the transfer record and the two request bodies as JSON objects, and reads them back from
 * parsed fields. Each type has a toJSON and a fromJSON that use the same member names, in the
 * order of the type's jsonFields list in the header, so a renamed or added member has to change in
 * all three places.
 */
#include "src/coordinator/transfer.hpp"

namespace moravine {

// Leaves capability out when it is empty; other members are written even when empty, zero or
// false.
void toJSON(json::writer& w, const transfer& t) {
    w.beginObject();
    w.member("code", t.Code);
    w.member("peerId", t.PeerID);
    w.member("addresses", t.Addresses);
    w.member("name", t.Name);
    w.member("size", t.Size);
    w.member("sha256", t.SHA256);
    w.member("encoding", t.Encoding);
    w.member("originalSize", t.OriginalSize);
    w.member("ready", t.Ready);
    if (!t.Capability.empty()) w.member("capability", t.Capability);
    w.member("createdAt", t.CreatedAt);
    w.member("expiresAt", t.ExpiresAt);
    w.member("claimed", t.Claimed);
    w.endObject();
}

// The && chain stops at the first get that returns false, so on failure t may already hold the
// members read before it.
bool fromJSON(const json::fields& f, transfer& t) {
    return f.get("code", t.Code) && f.get("peerId", t.PeerID) && f.get("addresses", t.Addresses) &&
           f.get("name", t.Name) && f.get("size", t.Size) && f.get("sha256", t.SHA256) &&
           f.get("encoding", t.Encoding) && f.get("originalSize", t.OriginalSize) &&
           f.get("ready", t.Ready) && f.get("capability", t.Capability) && f.get("createdAt", t.CreatedAt) &&
           f.get("expiresAt", t.ExpiresAt) && f.get("claimed", t.Claimed);
}

// An originalSize of 0 is written as 0; its meaning, the same as size, is not resolved here.
void toJSON(json::writer& w, const transferCreate& t) {
    w.beginObject();
    w.member("peerId", t.PeerID);
    w.member("addresses", t.Addresses);
    w.member("name", t.Name);
    w.member("size", t.Size);
    w.member("sha256", t.SHA256);
    w.member("encoding", t.Encoding);
    w.member("originalSize", t.OriginalSize);
    w.endObject();
}

bool fromJSON(const json::fields& f, transferCreate& t) {
    return f.get("peerId", t.PeerID) && f.get("addresses", t.Addresses) && f.get("name", t.Name) &&
           f.get("size", t.Size) && f.get("sha256", t.SHA256) && f.get("encoding", t.Encoding) &&
           f.get("originalSize", t.OriginalSize);
}

void toJSON(json::writer& w, const transferFinalize& t) {
    w.beginObject();
    w.member("capability", t.Capability);
    w.member("sha256", t.SHA256);
    w.member("size", t.Size);
    w.endObject();
}

// Converts only: the digest's length and the size's range are not checked here.
bool fromJSON(const json::fields& f, transferFinalize& t) {
    return f.get("capability", t.Capability) && f.get("sha256", t.SHA256) && f.get("size", t.Size);
}

}  // namespace moravine
