#pragma once
// A small Redis client over hiredis's blocking API, for the coordinator's shared registry: a
// pool of connections, each command under a time limit, and Lua scripts sent by their SHA-1
// digest (loaded again whenever the server has forgotten them, as after a restart).
//
// Failures are bounded in time: connecting and each command give up after their timeouts.
// After a failed connection attempt, further commands fail at once for `retryDelay` instead
// of each waiting out the connect timeout again, so an outage costs the callers no time; the
// first command after that delay tries again. The client logs one line when the server
// becomes unreachable and one when it answers again, never per command.
//
// Thread-safety: every call may come from any thread; each command holds one pooled
// connection for its duration, so concurrent callers use separate connections.

#include "src/util/error.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;

namespace moravine {

// Where the store is: "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]" (port 6379 and database 0
// by default; an IPv6 host in brackets).
struct redisAddress {
    std::string host;
    int port = 6379;
    int db = 0;
    std::string user;
    std::string password;

    static result<redisAddress> parse(std::string_view url);
    // "HOST:PORT/DB", without credentials, for log lines.
    std::string display() const;
};

struct redisTimeouts {
    std::chrono::milliseconds connect{1000};
    std::chrono::milliseconds command{1000};
    std::chrono::milliseconds retryDelay{250};
};

// A reply, copied out of hiredis.
struct redisReply {
    enum class kind { string, status, integer, nil, array, error };
    kind type = kind::nil;
    std::string text;  // string, status and error replies
    long long integer = 0;
    std::vector<redisReply> elements;
};

// A Lua script and its SHA-1 digest, for EVALSHA.
class redisScript {
public:
    explicit redisScript(std::string source);
    const std::string& source() const { return source_; }
    const std::string& sha1() const { return sha1_; }

private:
    std::string source_;
    std::string sha1_;
};

class redisClient {
public:
    explicit redisClient(redisAddress address, redisTimeouts timeouts = {});
    ~redisClient();
    redisClient(const redisClient&) = delete;
    redisClient& operator=(const redisClient&) = delete;

    // One command. Errors: the server unreachable or silent past the timeout, or an error reply
    // (its text, such as "OOM command not allowed ...", is the error's text).
    result<redisReply> command(const std::vector<std::string>& args);
    // Runs `script` with its keys and arguments (EVALSHA, or EVAL when the server does not
    // have it); errors as for command.
    result<redisReply> eval(const redisScript& script, const std::vector<std::string>& keys,
                            const std::vector<std::string>& args);

    const redisAddress& address() const { return address_; }

private:
    struct contextDeleter {
        void operator()(redisContext* c) const;
    };
    using contextPtr = std::unique_ptr<redisContext, contextDeleter>;

    // An idle pooled connection, or a new one.
    result<contextPtr> acquire();
    void release(contextPtr c);
    result<contextPtr> connect();
    // Sends on `c`; transport failures leave `c` unusable (the caller drops it).
    result<redisReply> send(redisContext& c, const std::vector<std::string>& args);
    // Runs one command on a pooled connection; error replies are values here.
    result<redisReply> roundTrip(const std::vector<std::string>& args);
    // Turns error replies into errors, prefixes transport errors with the address, and notes
    // whether the server is usable.
    result<redisReply> checked(result<redisReply> reply);
    // Log lines on the transitions between usable and unusable.
    void noteFailure(const std::string& why);
    void noteSuccess();

    redisAddress address_;
    redisTimeouts timeouts_;
    std::mutex mu_;
    std::vector<contextPtr> idle_;
    std::chrono::steady_clock::time_point retryAt_{};  // no new connection before this
    error lastConnectError_;
    std::atomic<bool> reachable_{true};
};

}  // namespace moravine
