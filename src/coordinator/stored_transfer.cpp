/*
 * Turns a transfer into the fixed-offset value described in the header, and back. encode appends
 * the fixed fields in offset order, then the JSON; decode checks the length, then cuts each field
 * out at its constant. The two share the details list, so a member added there is both written and
 * read.
 */
#include "src/coordinator/stored_transfer.hpp"

#include "src/json/json.hpp"
#include "src/json/record.hpp"

#include <charconv>
#include <tuple>

namespace moravine::stored {

namespace {

// The fields that no operation changes after create, stored as JSON after the fixed ones.
constexpr auto details = std::tuple{json::member("peerId", &transfer::PeerID),
                                    json::member("addresses", &transfer::Addresses),
                                    json::member("name", &transfer::Name),
                                    json::member("encoding", &transfer::Encoding),
                                    json::member("originalSize", &transfer::OriginalSize),
                                    json::member("createdAt", &transfer::CreatedAt)};

// Skips the padding first, since from_chars accepts no leading spaces. An all-space field,
// trailing characters or a number beyond 64 bits fail.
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

// 1234 becomes 16 spaces and "1234". The longest value, the minimum with its sign, takes exactly
// 20 characters, so the subtraction can't wrap.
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
    // Appended without padding: any length but 64 would shift the JSON away from detailsAt.
    v += t.Capability;
    v += json::encode(json::view(t, details));
    return v;
}

result<transfer> decode(std::string_view code, std::string_view value) {
    const error malformed("stored transfer malformed");
    // Requires at least one byte of JSON, which also keeps every index and substr below in range.
    if (value.size() <= detailsAt) return malformed;
    transfer t;
    t.Code = std::string(code);
    if (!parseFlag(value[claimedAt], t.Claimed) || !parseFlag(value[readyAt], t.Ready)) return malformed;
    // While not Ready the field holds padding, so SHA256 stays empty.
    if (t.Ready) t.SHA256 = std::string(value.substr(sha256At, sha256Bytes));
    if (!parseNumber(value.substr(sizeAt, numberBytes), t.Size) ||
        !parseNumber(value.substr(expiresAtAt, numberBytes), t.ExpiresAt))
        return malformed;
    t.Capability = std::string(value.substr(capabilityAt, capabilityBytes));
    auto rest = json::view(t, details);
    if (json::decodeWhole(value.substr(detailsAt), rest)) return malformed;
    return t;
}

}  // namespace moravine::stored
