// Redis replies as a server sends them, read by the coordinator's Redis client (hiredis's
// reader, then our copy of the reply) and interpreted by the registry and the attempt
// limiter: one operation per input against a scripted server on loopback that answers each
// command with the next reply from the input (scripted_redis.hpp).
//
// Input: the first byte picks the operation (bits 0-2: claim, finalize, create, allowed,
// charge) and how the client connects (bit 3: with a password, bit 4: with a user too, bit 5:
// database 1, so AUTH and SELECT are answered first); then the replies, each a 2-byte
// big-endian length and that many bytes.
//
// Whatever the server answers, an operation ends with a record for the code asked (or one of
// the codes drawn) or with one of the errors the routes know how to answer.

#include "fuzz/scripted_redis.hpp"
#include "fuzz/test_keys.hpp"
#include "src/coordinator/errors.hpp"
#include "src/coordinator/redis_attempt_limiter.hpp"
#include "src/coordinator/redis_client.hpp"
#include "src/coordinator/redis_registry.hpp"
#include "src/coordinator/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace moravine;

void check(bool condition) {
    if (!condition) std::abort();
}

fuzzing::scriptedRedis& server() {
    static fuzzing::scriptedRedis s;
    return s;
}

std::vector<std::string> replies(std::span<const uint8_t> input) {
    std::vector<std::string> out;
    while (input.size() >= 2) {
        size_t length = std::min<size_t>(static_cast<size_t>(input[0] << 8 | input[1]), input.size() - 2);
        out.emplace_back(reinterpret_cast<const char*>(input.data() + 2), length);
        input = input.subspan(2 + length);
    }
    return out;
}

// A refusal the routes know how to answer: one of `codes`, or (for failures without a code of
// their own) one of `texts`.
bool oneOf(const error& err, std::initializer_list<registryErrc> codes,
           std::initializer_list<std::string_view> texts = {}) {
    for (registryErrc c : codes)
        if (err.code() == c) return true;
    return std::find(texts.begin(), texts.end(), err.text()) != texts.end();
}

const std::string code = "123456";
const std::string capability(64, 'c');
const std::string digest(64, 'd');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    server().script(replies(std::span<const uint8_t>(data + 1, size - 1)));

    redisAddress address;
    address.host = "127.0.0.1";
    address.port = server().port();
    if (control & 0x08) address.password = "secret";
    if (control & 0x10) address.user = "coordinator";
    if (control & 0x20) address.db = 1;
    // Generous limits: the server never lets one run out, and a hang is the fuzzer's to see.
    redisTimeouts timeouts{std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::milliseconds(0)};
    auto store = std::make_shared<redisClient>(address, timeouts);

    std::vector<std::string> drawn;
    auto drawCode = [&drawn] {
        drawn.push_back(fmt::format("{:06}", 100000 + drawn.size()));
        return drawn.back();
    };
    redisRegistry registry(store, {}, drawCode);
    using enum registryErrc;

    switch ((control & 7) % 5) {
        case 0:
            if (auto t = registry.claim(code)) {
                check(t->Code == code);
            } else {
                check(oneOf(t.err(), {notFound, alreadyClaimed, unavailable, busy}));
            }
            break;
        case 1:
            if (auto t = registry.finalize(code, capability, digest, 42)) {
                check(t->Code == code);
            } else {
                check(oneOf(t.err(), {notFound, invalidCapability, unavailable, busy},
                            {"invalid finalized metadata"}));
            }
            break;
        case 2:
            if (auto t = registry.create(p2p::fuzzing::testIdentity(1).peerId().toString(),
                                         {"/ip4/127.0.0.1/udp/4001/quic-v1"}, "notes.txt", 42, "", "identity",
                                         42)) {
                // The code stored is one of those drawn in the last round, and the record is the
                // one asked for.
                check(std::find(drawn.begin(), drawn.end(), t->Code) != drawn.end());
                check(t->Name == "notes.txt" && t->Size == 42 && t->Capability.size() == 64);
            } else {
                check(oneOf(t.err(), {unavailable, busy}, {"could not allocate transfer code"}));
            }
            // No more codes than create may draw.
            check(drawn.size() <= static_cast<size_t>(maxCodeAttempts));
            break;
        case 3: {
            redisAttemptLimiter limiter(store);
            if (auto allowed = limiter.allowed("192.0.2.1"); !allowed)
                check(allowed.err().code() == unavailable);
            break;
        }
        case 4: {
            redisAttemptLimiter limiter(store);
            if (auto err = limiter.charge("192.0.2.1", control >> 6)) check(err.code() == unavailable);
            break;
        }
    }
    return 0;
}
