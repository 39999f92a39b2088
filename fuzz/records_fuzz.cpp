// Coordinator records as the agent and the terminal read them, and the small parsers around
// them. The first input byte picks the parser; for replies read from a stream, the second
// picks how many bytes one read returns:
//   0  a 2xx reply body decoded into a transfer record (what claim and create return);
//   1  a refusal: status, reason phrase and body into the error a user is shown;
//   2  the record layout kept in Redis (code, stored value);
//   3  a coordinator URL as the client parses it;
//   4  a connection's "ip:port" and Host header values as the servers read them.
// A record that decodes must encode to JSON (or a stored value) that decodes to the same.

#include "fuzz/chunk_reader.hpp"
#include "src/coordinator/client.hpp"
#include "src/coordinator/stored_transfer.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/http/client.hpp"
#include "src/http/client_address.hpp"
#include "src/http/loopback_host.hpp"
#include "src/json/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

using namespace moravine;

void check(bool condition) {
    if (!condition) std::abort();
}

std::string_view asText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Splits off a piece whose length is the next input byte (or the rest, when shorter).
std::string_view takePiece(std::span<const uint8_t>& input) {
    if (input.empty()) return {};
    size_t length = std::min<size_t>(input[0], input.size() - 1);
    auto piece = input.subspan(1, length);
    input = input.subspan(1 + length);
    return asText(piece);
}

void fuzzReply(std::span<const uint8_t> input, size_t chunk) {
    fuzzing::chunkReader reader(input, chunk);
    transfer t;
    if (json::decode(reader, maxCoordinatorReplyBytes, t)) return;
    std::string once = json::encode(t);
    transfer again;
    check(!json::decode(once, again) && json::encode(again) == once);
}

void fuzzRefusal(std::span<const uint8_t> input, size_t chunk) {
    if (input.size() < 2) return;
    int status = input[0] * 4 + input[1] % 4;
    input = input.subspan(2);
    auto reason = takePiece(input);
    fuzzing::chunkReader body(input, chunk);
    auto err = coordinatorRefusal(status, reason, body);
    check(bool(err) && !err.text().empty());
}

void fuzzStored(std::span<const uint8_t> input) {
    auto code = takePiece(input);
    auto t = stored::decode(code, asText(input));
    if (!t) return;
    check(t->Code == code);
    // Only records with a full capability and an empty or full digest are ever stored.
    if (t->Capability.size() != stored::capabilityBytes) return;
    if (!t->SHA256.empty() && t->SHA256.size() != stored::sha256Bytes) return;
    auto value = stored::encode(*t);
    auto again = stored::decode(code, value);
    check(again.has_value() && stored::encode(*again) == value && json::encode(*again) == json::encode(*t));
}

void fuzzURL(std::span<const uint8_t> input) {
    auto u = http::parseURL(asText(input));
    if (!u) return;
    check(u->scheme == "http" || u->scheme == "https");
    check(!u->host.empty() && !u->target.empty() && u->target[0] == '/');
}

void fuzzAddresses(std::span<const uint8_t> input) {
    auto text = asText(input);
    if (auto address = http::hostOfEndpoint(text)) {
        auto key = http::clientKey(*address);
        check(!key.empty());
        // An IPv4-mapped IPv6 address is the IPv4 client it carries.
        if (address->is_v6() && address->to_v6().is_v4_mapped())
            check(key == http::clientKey(
                             boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address->to_v6())));
    }
    (void)http::isLoopbackHost(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static constexpr size_t chunks[] = {1, 2, 3, 7, 64, 1000, 65536, SIZE_MAX};
    size_t chunk = chunks[data[1] & 7];
    std::span<const uint8_t> input(data + 2, size - 2);
    switch (data[0] % 5) {
        case 0:
            fuzzReply(input, chunk);
            break;
        case 1:
            fuzzRefusal(input, chunk);
            break;
        case 2:
            fuzzStored(input);
            break;
        case 3:
            fuzzURL(input);
            break;
        case 4:
            fuzzAddresses(input);
            break;
    }
    return 0;
}
