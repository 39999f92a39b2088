#pragma once
// A real redis-server (Debian's package) for tests: on a free 127.0.0.1 port, with no
// persistence, killed when the object goes. It can be stopped and started again on the same
// port, for tests of a store that goes away and comes back.

#include "src/coordinator/redis_client.hpp"
#include "tests/support/process.hpp"

#include <memory>
#include <string>
#include <vector>

namespace moravine::testing {

class redisServer {
public:
    // Starts the server; a test failure when it does not become ready.
    redisServer();
    ~redisServer();
    redisServer(const redisServer&) = delete;
    redisServer& operator=(const redisServer&) = delete;

    int port() const { return port_; }
    // "redis://127.0.0.1:PORT/0".
    std::string url() const;
    // Kills the server and waits until it has gone.
    void stop();
    // Starts it again on the same port; whether it became ready.
    bool start();

    // A client for the test's own commands (FLUSHALL, PEXPIRE, ...).
    std::shared_ptr<redisClient> client();
    // Runs one command and returns the reply; a test failure on an error.
    redisReply command(const std::vector<std::string>& args);

private:
    int port_ = 0;
    std::unique_ptr<childProcess> process_;
    std::shared_ptr<redisClient> client_;
};

// The test process's server, started at its first use, with every key removed.
redisServer& sharedRedis();

}  // namespace moravine::testing
