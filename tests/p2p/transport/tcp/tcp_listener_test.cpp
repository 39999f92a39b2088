// The TCP listener's pending-handshake limits against real silent sockets: a source that
// opens connections and sends nothing gets its share and no more, and other sources are
// still let in meanwhile.

#include "p2p/transport/tcp/tcp_transport.hpp"
#include "tests/p2p/blocking/host_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace p2p {
namespace {

using namespace p2p::testing;

// A socket connected from `source` (any 127.0.0.0/8 address works on loopback) to `port`.
int connectFrom(const char* source, unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the listener ended the connection (end of stream or reset) within `limit`,
// reading and dropping what it sent first (its multistream header).
bool endedWithin(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[256];
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return true;
    }
}

unsigned short tcpPort(const host& h) {
    for (const auto& a : h.listenAddresses()) {
        auto text = a.toString();
        auto at = text.find("/tcp/");
        if (text.rfind("/ip4/127.0.0.1/", 0) == 0 && at != std::string::npos)
            return static_cast<unsigned short>(std::stoi(text.substr(at + 5)));
    }
    return 0;
}

TEST(TcpListener, ASilentSourceGetsItsShareOfHandshakesAndOthersStillConnect) {
    auto server = makeHost();
    auto client = makeHost();
    ASSERT_TRUE(server && client);
    const auto port = tcpPort(*server);
    ASSERT_NE(port, 0);

    std::vector<int> silent;
    for (size_t i = 0; i < tcp::tcpTransport::maxPendingUpgradesPerSource; ++i) {
        int fd = connectFrom("127.0.0.2", port);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // One more from the same source is closed as soon as it is accepted, long before any
    // handshake time limit.
    int extra = connectFrom("127.0.0.2", port);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(endedWithin(extra, 3s));
    ::close(extra);
    // The silent ones are still held: their handshakes have not timed out.
    EXPECT_FALSE(endedWithin(silent.front(), 100ms));

    // A peer from another source connects and is served meanwhile.
    EXPECT_FALSE(client->connect(server->id(), server->listenAddresses(), safetyTimeout));
    EXPECT_TRUE(client->ping(server->id()));
    for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace p2p
