#include "src/coordinator/redis_registry.hpp"

#include "src/coordinator/random.hpp"
#include "src/coordinator/stored_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace moravine {

namespace {

constexpr std::string_view recordPrefix = "moravine:transfer:";
const std::string indexKey = "moravine:transfers";

// Codes drawn per create script: one round trip finds a free code unless ten draws collide (at
// 90% of codes live, a chance of 0.35), and the 100 draws take ten round trips at most.
constexpr int codesPerRound = 10;

// Lua's string.sub counts from 1 and includes both ends.
std::string luaRange(size_t offset, size_t bytes) {
    return fmt::format("{}, {}", offset + 1, offset + bytes);
}

// True when the record `v` has expired at ARGV[1] (this relay's Unix time); the callers
// remove it then. Shared by every script below.
std::string expiredTest(std::string_view v) {
    return fmt::format("tonumber(string.sub({}, {})) <= tonumber(ARGV[1])", v,
                       luaRange(stored::expiresAtAt, stored::numberBytes));
}

// Redis at its memory limit (maxmemory, noeviction) refuses a script's command that may grow
// memory only while the script has written nothing yet. Create's first write is therefore the
// SET of a new record, so a full Redis refuses new codes; claim and finalize, which grow
// nothing, first prune expired codes from the index, so a full Redis still lets them through
// and transfers under way can finish.

// KEYS[1]: the index; KEYS[2..]: the keys of the candidate codes, in the order drawn.
// ARGV: now, value, lifetime in seconds, maxTransfers, ExpiresAt.
// Returns -1 when the registry is full, 0 when every candidate is taken, else the position of
// the code now stored (1 for KEYS[2]). A key whose record expired on the relay's clock but not
// yet on Redis's counts as free, as in the memory registry.
const redisScript createScript(fmt::format(R"lua(
if redis.call('ZCOUNT', KEYS[1], '(' .. ARGV[1], '+inf') >= tonumber(ARGV[4]) then return -1 end
local stored = 0
for i = 2, #KEYS do
  local free = redis.call('SET', KEYS[i], ARGV[2], 'NX', 'EX', ARGV[3])
  if not free then
    local old = redis.call('GET', KEYS[i])
    if old and {expired} then
      redis.call('SET', KEYS[i], ARGV[2], 'EX', ARGV[3])
      free = true
    end
  end
  if free then
    redis.call('ZADD', KEYS[1], ARGV[5], KEYS[i])
    stored = i - 1
    break
  end
end
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
return stored
)lua",
                                           fmt::arg("expired", expiredTest("old"))));

// The start of claim and finalize. KEYS[1]: the record; KEYS[2]: the index; ARGV[1]: now.
// Prunes the index, then returns 0 when there is no live record (removing an expired one), or
// leaves the record in `v`.
const std::string liveRecord = fmt::format(R"lua(
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[1])
local v = redis.call('GET', KEYS[1])
if not v then return 0 end
if {expired} then
  redis.call('DEL', KEYS[1])
  redis.call('ZREM', KEYS[2], KEYS[1])
  return 0
end
)lua",
                                           fmt::arg("expired", expiredTest("v")));

// Returns 0 when there is no live record, 1 when it was claimed before, else the claimed value.
const redisScript claimScript(liveRecord + fmt::format(R"lua(
if string.sub(v, {claimed}) == '1' then return 1 end
v = string.sub(v, 1, {before}) .. '1' .. string.sub(v, {after})
redis.call('SET', KEYS[1], v, 'KEEPTTL')
return v
)lua",
                                                       fmt::arg("claimed", luaRange(stored::claimedAt, 1)),
                                                       fmt::arg("before", stored::claimedAt),
                                                       fmt::arg("after", stored::claimedAt + 2)));

// Further ARGV: capability, "1" when the digest and size may be stored, the SHA256 field, the
// Size field. Returns 0 when there is no live record, 1 for another capability, 2 for a digest
// or size that may not be stored, else the finalized value. Ready, SHA256 and Size lie side by
// side.
const redisScript finalizeScript(
    liveRecord + fmt::format(R"lua(
if string.sub(v, {capability}) ~= ARGV[2] then return 1 end
if ARGV[3] ~= '1' then return 2 end
v = string.sub(v, 1, {before}) .. '1' .. ARGV[4] .. ARGV[5] .. string.sub(v, {after})
redis.call('SET', KEYS[1], v, 'KEEPTTL')
return v
)lua",
                             fmt::arg("capability", luaRange(stored::capabilityAt, stored::capabilityBytes)),
                             fmt::arg("before", stored::readyAt),
                             fmt::arg("after", stored::expiresAtAt + 1)));

static_assert(stored::sha256At == stored::readyAt + 1 &&
                  stored::sizeAt == stored::sha256At + stored::sha256Bytes &&
                  stored::expiresAtAt == stored::sizeAt + stored::numberBytes,
              "finalize rewrites Ready, SHA256 and Size as one run of bytes");

// Only six digits are ever stored; anything else cannot be a live code.
bool mayBeCode(std::string_view code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the routes say when the store fails.
error storeFailure(const error& err) {
    return error(err.code() == storeErrc::full ? registryErrc::busy : registryErrc::unavailable);
}

result<transfer> storedRecord(std::string_view code, const redisReply& reply) {
    auto t = stored::decode(code, reply.text);
    if (!t) return error(registryErrc::unavailable);
    return t;
}

}  // namespace

std::string redisRegistry::recordKey(std::string_view code) {
    return std::string(recordPrefix) + std::string(code);
}

redisRegistry::redisRegistry(std::shared_ptr<redisClient> store, clock now, codeSource drawCode,
                             redisRegistryLimits limits)
    : store_(std::move(store)),
      now_(now ? std::move(now) : clock([] { return std::chrono::system_clock::now(); })),
      drawCode_(drawCode ? std::move(drawCode) : codeSource(randomDigits)),
      limits_(limits) {}

result<transfer> redisRegistry::create(const std::string& peerID, const std::vector<std::string>& addresses,
                                       const std::string& name, int64_t size, const std::string& sha256,
                                       const std::string& encoding, int64_t originalSize) {
    auto now = now_();
    auto made = newTransfer(peerID, addresses, name, size, sha256, encoding, originalSize, now);
    if (!made) return made;
    transfer t = std::move(*made);
    t.Capability = randomToken();
    const std::vector<std::string> args{std::to_string(unixSeconds(now)), stored::encode(t),
                                        std::to_string(transferLifetime.count()),
                                        std::to_string(limits_.maxTransfers), std::to_string(t.ExpiresAt)};
    for (int drawn = 0; drawn < maxCodeAttempts;) {
        const int round = std::min(codesPerRound, maxCodeAttempts - drawn);
        std::vector<std::string> codes;
        std::vector<std::string> keys{indexKey};
        for (int i = 0; i < round; ++i) {
            codes.push_back(drawCode_());
            keys.push_back(recordKey(codes.back()));
        }
        drawn += round;
        auto reply = store_->eval(createScript, keys, args);
        if (!reply) return storeFailure(reply.err());
        if (reply->integer < 0) return error(registryErrc::busy);
        if (reply->integer > 0 && reply->integer <= round) {
            t.Code = codes[static_cast<size_t>(reply->integer - 1)];
            return t;
        }
    }
    return error("could not allocate transfer code");
}

result<transfer> redisRegistry::claim(const std::string& code) {
    if (!mayBeCode(code)) return error(registryErrc::notFound);
    auto reply =
        store_->eval(claimScript, {recordKey(code), indexKey}, {std::to_string(unixSeconds(now_()))});
    if (!reply) return storeFailure(reply.err());
    if (reply->type != redisReply::kind::string)
        return error(reply->integer == 1 ? registryErrc::alreadyClaimed : registryErrc::notFound);
    return storedRecord(code, *reply);
}

result<transfer> redisRegistry::finalize(const std::string& code, const std::string& capability,
                                         const std::string& sha256, int64_t size) {
    if (!mayBeCode(code)) return error(registryErrc::notFound);
    const bool valid = validFinalMetadata(sha256, size);
    auto reply =
        store_->eval(finalizeScript, {recordKey(code), indexKey},
                     {std::to_string(unixSeconds(now_())), capability, valid ? "1" : "0",
                      valid ? sha256 : std::string(), valid ? stored::fixedNumber(size) : std::string()});
    if (!reply) return storeFailure(reply.err());
    if (reply->type != redisReply::kind::string) {
        if (reply->integer == 1) return error(registryErrc::invalidCapability);
        if (reply->integer == 2) return error("invalid finalized metadata");
        return error(registryErrc::notFound);
    }
    return storedRecord(code, *reply);
}

}  // namespace moravine
