/*
 * Sends commands to one Redis server over a pool of blocking hiredis connections. Both command and
 * eval go through roundTrip, which borrows a connection, sends, and returns it to the pool, and
 * then through checked, which sorts the outcome into a reply, a full store or an unusable one. The
 * mutex guards the idle list and the memory of the last failed connect; it is not held during
 * network traffic, so callers wait for Redis in parallel, each on its own connection.
 */
#include "src/coordinator/redis_client.hpp"

#include "src/coordinator/errors.hpp"
#include "src/coordinator/random.hpp"
#include "src/util/log.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <sys/time.h>
#include <charconv>
#include <cstring>
#include <mutex>

namespace moravine {

namespace {

// The idle connections kept for later commands; more are opened while more callers wait.
constexpr size_t maxIdleConnections = 64;

// Reads a whole decimal number from 0 to `most`, for ports and database numbers alike. Trailing
// characters ("80x"), a sign or an overflow fail, and `out` then keeps its value.
bool parsePort(std::string_view text, int& out, int most) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > most)
        return false;
    out = value;
    return true;
}

// hiredis allocates an array's element table as soon as its header line arrives, before any
// element: one line from a broken or hostile server ("*1000000000") would cost gigabytes. Our
// commands' replies hold a handful of elements; a longer array fails the reply ("Out of
// memory", as hiredis reports a refused allocation) and its connection is dropped.
constexpr int maxReplyElements = 1024;

redisReplyObjectFunctions defaultReplyFunctions{};
redisReplyObjectFunctions boundedReplyFunctions{};

// Called for each array header, nested ones included: 1024 elements pass to hiredis's own
// function, 1025 get nullptr.
void* createBoundedArray(const redisReadTask* task, int elements) {
    if (elements > maxReplyElements) return nullptr;
    return defaultReplyFunctions.createArray(task, elements);
}

// hiredis keeps its default functions private; they are copied from the first context.
redisReplyObjectFunctions* boundedFunctions(const redisReplyObjectFunctions& defaults) {
    // Connections may be opened by several threads at once; call_once lets one of them fill the
    // two shared tables before any reader points at them.
    static std::once_flag once;
    std::call_once(once, [&] {
        defaultReplyFunctions = defaults;
        boundedReplyFunctions = defaults;
        boundedReplyFunctions.createArray = createBoundedArray;
    });
    return &boundedReplyFunctions;
}

timeval toTimeval(std::chrono::milliseconds d) {
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 us; tv_usec has to stay below a million.
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

// Makes a deep copy that owns its text and elements, so send can free hiredis's reply at once.
// Types without a case here become nil.
redisReply copyReply(const ::redisReply& r) {
    redisReply out;
    switch (r.type) {
        case REDIS_REPLY_STRING:
            out.type = redisReply::kind::string;
            out.text.assign(r.str, r.len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = redisReply::kind::status;
            out.text.assign(r.str, r.len);
            break;
        case REDIS_REPLY_ERROR:
            out.type = redisReply::kind::error;
            out.text.assign(r.str, r.len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = redisReply::kind::integer;
            out.integer = r.integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = redisReply::kind::array;
            for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(copyReply(*r.element[i]));
            break;
        default:
            out.type = redisReply::kind::nil;
            break;
    }
    return out;
}

}  // namespace

result<redisAddress> redisAddress::parse(std::string_view url) {
    const error invalid("invalid Redis URL (want redis://HOST:PORT/DB)");
    constexpr std::string_view scheme = "redis://";
    if (!url.starts_with(scheme)) return invalid;
    std::string_view rest = url.substr(scheme.size());
    redisAddress a;
    // The last '@' ends the credentials, so a password may itself contain '@' or '/'. The first
    // ':' within them ends the user, so it may contain ':' too; without a colon the whole text is
    // the password.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = credentials.find(':');
        if (colon == std::string_view::npos) {
            a.password = std::string(credentials);
        } else {
            a.user = std::string(credentials.substr(0, colon));
            a.password = std::string(credentials.substr(colon + 1));
        }
    }
    std::string_view hostPort = rest.substr(0, rest.find('/'));
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
        std::string_view db = rest.substr(slash + 1);
        // "HOST:7000/2" selects database 2. With nothing after the slash, or no slash, db keeps
        // its default.
        if (!db.empty() && !parsePort(db, a.db, 1 << 20)) return invalid;
    }
    std::string_view host = hostPort;
    std::string_view port;
    // An IPv6 host has colons of its own, so brackets mark where it ends and the port may begin.
    if (hostPort.starts_with('[')) {
        size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return invalid;
        host = hostPort.substr(1, close - 1);
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return invalid;
            port = after.substr(1);
            if (port.empty()) return invalid;
        }
    } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
        if (port.empty()) return invalid;
    }
    if (host.empty()) return invalid;
    // A missing port keeps the default. Zero is refused here because parsePort accepts it, as
    // database 0 needs.
    if (!port.empty() && (!parsePort(port, a.port, 65535) || a.port == 0)) return invalid;
    a.host = std::string(host);
    return a;
}

// Goes into logs and error texts, so it leaves out the user and password.
std::string redisAddress::display() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port) + "/" + std::to_string(db);
}

redisScript::redisScript(std::string source) : source_(std::move(source)) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(source_.data(), source_.size(), digest, &length, EVP_sha1(), nullptr);
    // EVALSHA names a script by its SHA-1 in hexadecimal: 20 bytes become 40 characters.
    sha1_ = lowerHex({digest, length});
}

void redisClient::contextDeleter::operator()(redisContext* c) const {
    redisFree(c);
}

redisClient::redisClient(redisAddress address, redisTimeouts timeouts)
    : address_(std::move(address)), timeouts_(timeouts) {}

redisClient::~redisClient() = default;

result<redisClient::contextPtr> redisClient::connect() {
    const timeval limit = toTimeval(timeouts_.connect);
    contextPtr c(redisConnectWithTimeout(address_.host.c_str(), address_.port, limit));
    if (!c) return error("out of memory");
    if (c->err) return error(c->errstr);
    // Set before the first command, so that even the reply to AUTH is read under the array limit.
    if (c->reader->fn) c->reader->fn = boundedFunctions(*c->reader->fn);
    const timeval commandLimit = toTimeval(timeouts_.command);
    if (redisSetTimeout(c.get(), commandLimit) != REDIS_OK) return error(c->errstr);
    // AUTH comes before SELECT, since a server that requires a password refuses other commands
    // until then. If either fails, the connection is closed on return and never reaches the pool.
    std::vector<std::vector<std::string>> setup;
    if (!address_.password.empty()) {
        if (address_.user.empty()) {
            setup.push_back({"AUTH", address_.password});
        } else {
            setup.push_back({"AUTH", address_.user, address_.password});
        }
    }
    if (address_.db != 0) setup.push_back({"SELECT", std::to_string(address_.db)});
    for (const auto& args : setup) {
        auto reply = send(*c, args);
        if (!reply) return reply.err();
        if (reply->type == redisReply::kind::error) return error(args[0] + ": " + reply->text);
    }
    return c;
}

result<redisClient::contextPtr> redisClient::acquire() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            contextPtr c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
        // Soon after a failed connect, callers get that error at once instead of each waiting out
        // the connect timeout. With a retryDelay of 1 s, a failure at 10.0 s is repeated at 10.4
        // s, and a call at 11.0 s connects again. Idle connections are tried first and are not
        // held back.
        if (std::chrono::steady_clock::now() < retryAt_) return lastConnectError_;
    }
    auto made = connect();
    if (!made) {
        std::lock_guard lock(mu_);
        retryAt_ = std::chrono::steady_clock::now() + timeouts_.retryDelay;
        lastConnectError_ = made.err();
    }
    return made;
}

void redisClient::release(contextPtr c) {
    std::lock_guard lock(mu_);
    // Past the limit the connection is not stored, and is closed when `c` is destroyed.
    if (idle_.size() < maxIdleConnections) idle_.push_back(std::move(c));
}

result<redisReply> redisClient::send(redisContext& c, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& a : args) {
        // These pointers refer into `args`, which outlives the call. The explicit lengths let an
        // argument hold spaces or zero bytes.
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    void* raw = redisCommandArgv(&c, static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (!raw) {
        // hiredis reports a read past the command timeout as the socket's EAGAIN.
        if (c.err == REDIS_ERR_IO && std::string_view(c.errstr) == std::strerror(EAGAIN))
            return error("no reply in time");
        return error(c.errstr);
    }
    auto* reply = static_cast<::redisReply*>(raw);
    // An error reply from Redis counts as a result here; an error is returned just when no reply
    // came. Callers therefore check both.
    redisReply copy = copyReply(*reply);
    freeReplyObject(reply);
    return copy;
}

result<redisReply> redisClient::roundTrip(const std::vector<std::string>& args) {
    auto c = acquire();
    if (!c) return c.err();
    auto reply = send(**c, args);
    // After a failure the connection is in an unknown state (a reply may still arrive): it is
    // dropped rather than pooled.
    if (reply) release(std::move(*c));
    return reply;
}

// Updates the reachable state as well as the result, so each command passes through here once,
// with its final outcome.
result<redisReply> redisClient::checked(result<redisReply> reply) {
    if (!reply) {
        noteFailure(reply.err().text());
        return error("redis " + address_.display() + ": " + reply.err().text());
    }
    if (reply->type == redisReply::kind::error) {
        // A full server (maxmemory reached) answers, and is no outage; any other refusal
        // (a read-only replica, a dataset still loading) makes the store unusable.
        if (!reply->text.starts_with("OOM")) {
            noteFailure(reply->text);
            return error(reply->text);
        }
        noteSuccess();
        return error(storeErrc::full, reply->text);
    }
    noteSuccess();
    return reply;
}

result<redisReply> redisClient::command(const std::vector<std::string>& args) {
    return checked(roundTrip(args));
}

result<redisReply> redisClient::eval(const redisScript& script, const std::vector<std::string>& keys,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv{"EVALSHA", script.sha1(), std::to_string(keys.size())};
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    // NOSCRIPT means that the server doesn't have the script and ran nothing, so sending it again
    // cannot apply it twice. EVAL takes the same arguments with the source in place of the digest,
    // and Redis keeps the script for later EVALSHA calls. The first reply skips checked, so it
    // isn't logged as an outage.
    auto reply = roundTrip(argv);
    if (reply && reply->type == redisReply::kind::error && reply->text.starts_with("NOSCRIPT")) {
        argv[0] = "EVAL";
        argv[1] = script.source();
        reply = roundTrip(argv);
    }
    return checked(std::move(reply));
}

void redisClient::noteFailure(const std::string& why) {
    // The exchange returns the previous state, so of many callers failing together one writes the
    // line, and an outage is logged when it starts, not per command.
    if (reachable_.exchange(false)) logf("registry: redis {} unavailable: {}", address_.display(), why);
}

void redisClient::noteSuccess() {
    if (!reachable_.exchange(true)) logf("registry: redis {} available again", address_.display());
}

}  // namespace moravine
