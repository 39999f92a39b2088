/*
 * Runs a real redis-server as a child process on a loopback port and gives tests a client for it.
 * The port is chosen once at construction, so url() stays the same when a test stops the server
 * and starts it again.
 */
#include "tests/support/redis_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace moravine::testing {

namespace {

// Binding to port 0 makes the system pick an unused port, which getsockname reads back; closing
// the socket frees it for the server.
int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

}  // namespace

redisServer::redisServer() : port_(freePort()) {
    EXPECT_TRUE(start()) << "redis-server did not start on port " << port_;
}

redisServer::~redisServer() {
    stop();
}

std::string redisServer::url() const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/0";
}

void redisServer::stop() {
    if (!process_) return;
    process_->kill();
    process_->wait();
    process_.reset();
}

bool redisServer::start() {
    stop();
    process_ = std::make_unique<childProcess>(
        std::vector<std::string>{"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                 "--save", "", "--appendonly", "no"});
    // The server logs to standard output; this line says it accepts connections.
    for (;;) {
        auto line = process_->readLine(std::chrono::seconds(20));
        // No line means the output ended or 20 seconds passed in silence. The limit applies to
        // each line, not to the whole start.
        if (!line) return false;
        if (line->find("Ready to accept connections") != std::string::npos) return true;
    }
}

std::shared_ptr<redisClient> redisServer::client() {
    // Made on first use and kept across restarts, since the address does not change.
    if (!client_) client_ = std::make_shared<redisClient>(*redisAddress::parse(url()));
    return client_;
}

redisReply redisServer::command(const std::vector<std::string>& args) {
    auto reply = client()->command(args);
    if (!reply) {
        // Fails the test but lets it continue with an empty reply. `args` must hold at least the
        // command name.
        ADD_FAILURE() << args[0] << ": " << reply.err().text();
        return {};
    }
    return *reply;
}

redisServer& sharedRedis() {
    static redisServer server;
    // Runs on every call, so a second call within one test also wipes what that test has stored.
    server.command({"FLUSHALL"});
    return server;
}

}  // namespace moravine::testing
