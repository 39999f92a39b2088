#include "src/coordinator/stored_transfer.hpp"

#include "src/json/json.hpp"

#include <charconv>

namespace moravine::stored {

namespace {

// The fields that no operation changes after create.
struct details {
    std::string PeerID;
    std::vector<std::string> Addresses;
    std::string Name;
    std::string Encoding;
    int64_t OriginalSize = 0;
    int64_t CreatedAt = 0;
};

void toJSON(json::writer& w, const details& d) {
    w.beginObject();
    w.member("peerId", d.PeerID);
    w.member("addresses", d.Addresses);
    w.member("name", d.Name);
    w.member("encoding", d.Encoding);
    w.member("originalSize", d.OriginalSize);
    w.member("createdAt", d.CreatedAt);
    w.endObject();
}

bool fromJSON(const json::fields& f, details& d) {
    return f.get("peerId", d.PeerID) && f.get("addresses", d.Addresses) && f.get("name", d.Name) &&
           f.get("encoding", d.Encoding) && f.get("originalSize", d.OriginalSize) &&
           f.get("createdAt", d.CreatedAt);
}

bool parseNumber(std::string_view field, int64_t& out) {
    size_t start = field.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    field.remove_prefix(start);
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return ec == std::errc() && end == field.data() + field.size();
}

bool parseFlag(char c, bool& out) {
    if (c != '0' && c != '1') return false;
    out = c == '1';
    return true;
}

}  // namespace

std::string fixedNumber(int64_t n) {
    std::string digits = std::to_string(n);
    return std::string(numberBytes - digits.size(), ' ') + digits;
}

std::string sha256Field(std::string_view sha256) {
    return sha256.empty() ? std::string(sha256Bytes, ' ') : std::string(sha256);
}

std::string encode(const transfer& t) {
    std::string v;
    v += t.Claimed ? '1' : '0';
    v += t.Ready ? '1' : '0';
    v += sha256Field(t.SHA256);
    v += fixedNumber(t.Size);
    v += fixedNumber(t.ExpiresAt);
    v += t.Capability;
    v += json::encode(details{t.PeerID, t.Addresses, t.Name, t.Encoding, t.OriginalSize, t.CreatedAt});
    return v;
}

result<transfer> decode(std::string_view code, std::string_view value) {
    const error malformed("stored transfer malformed");
    if (value.size() <= detailsAt) return malformed;
    transfer t;
    t.Code = std::string(code);
    if (!parseFlag(value[claimedAt], t.Claimed) || !parseFlag(value[readyAt], t.Ready)) return malformed;
    if (t.Ready) t.SHA256 = std::string(value.substr(sha256At, sha256Bytes));
    if (!parseNumber(value.substr(sizeAt, numberBytes), t.Size) ||
        !parseNumber(value.substr(expiresAtAt, numberBytes), t.ExpiresAt))
        return malformed;
    t.Capability = std::string(value.substr(capabilityAt, capabilityBytes));
    details d;
    if (json::decodeWhole(value.substr(detailsAt), d)) return malformed;
    t.PeerID = std::move(d.PeerID);
    t.Addresses = std::move(d.Addresses);
    t.Name = std::move(d.Name);
    t.Encoding = std::move(d.Encoding);
    t.OriginalSize = d.OriginalSize;
    t.CreatedAt = d.CreatedAt;
    return t;
}

}  // namespace moravine::stored
