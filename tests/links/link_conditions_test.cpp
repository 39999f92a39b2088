// The link conditions of the namespace routers (topology.sh shape), measured by a plain TCP
// flow from host a, behind router a, to a listener on the public segment: the rate a bulk
// flow reaches under a cap, the shortest round trip of small messages under a delay, and the
// share of its data segments lost under random loss. Each must come within 10% of what was
// set. Needs root; skips otherwise.
//
// Loss is counted on the flow's data segments: those the sender sent (retransmissions
// included) against those the receiver got. The sender's retransmission count alone would
// overstate it, as some retransmissions are of segments that had arrived.

#include "tests/netns/link_conditions.hpp"

#include <gtest/gtest.h>

// The kernel's tcp_info (glibc's lacks the segment counters).
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace p2p::testing::netns {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint16_t flowPort = 5201;

struct fileDescriptor {
    int fd = -1;
    explicit fileDescriptor(int f) : fd(f) {}
    ~fileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    fileDescriptor(const fileDescriptor&) = delete;
    fileDescriptor& operator=(const fileDescriptor&) = delete;
};

sockaddr_in endpoint(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Sockets keep the namespace they were made in, so only their creation runs inside one.
int listenIn(const std::string& ns) {
    return runIn(ns, [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = endpoint(topology::relayAddress, flowPort);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

int connectFrom(const std::string& ns) {
    return runIn(ns, [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        auto a = endpoint(topology::relayAddress, flowPort);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

int acceptOne(int listener) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    return fd;
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct bulkResult {
    double rateMbit = 0;  // goodput after the first `warmup` bytes
    double lost = 0;      // share of the sender's data segments that never arrived
};

tcp_info infoOf(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size);
    return info;
}

struct received {
    double rateMbit = 0;
    uint32_t segments = 0;
};

// Sends `bytes` from a to the listener; the receiver times the part after `warmup`, so slow
// start does not count, and closes once it has all, which tells the sender everything
// arrived before it reads its counters.
bulkResult bulkFlow(int listener, int sender, size_t bytes, size_t warmup) {
    auto receiving = std::async(std::launch::async, [&] {
        fileDescriptor s(acceptOne(listener));
        std::vector<char> buffer(1 << 18);
        size_t total = 0;
        clock_type::time_point start;
        bool started = false;
        while (total < bytes) {
            ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
            if (!started && total >= warmup) {
                start = clock_type::now();
                started = true;
                warmup = total;
            }
        }
        double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        received r;
        if (total == bytes && seconds > 0)
            r.rateMbit = static_cast<double>(total - warmup) * 8 / seconds / 1e6;
        r.segments = infoOf(s.fd).tcpi_data_segs_in;
        return r;
    });
    std::vector<char> data(1 << 18, 'x');
    for (size_t sent = 0; sent < bytes;) {
        size_t n = std::min(data.size(), bytes - sent);
        if (!sendAll(sender, data.data(), n)) break;
        sent += n;
    }
    char end = 0;
    ::recv(sender, &end, 1, 0);
    received got = receiving.get();
    bulkResult r;
    r.rateMbit = got.rateMbit;
    const uint32_t sentSegments = infoOf(sender).tcpi_data_segs_out;
    if (sentSegments > 0) r.lost = 1 - static_cast<double>(got.segments) / sentSegments;
    return r;
}

// The shortest round trip of one byte, out of `rounds`: what the link adds, without the
// scheduling noise of a shared machine.
double shortestRoundTripMs(int listener, int sender, int rounds) {
    auto echo = std::async(std::launch::async, [&] {
        fileDescriptor s(acceptOne(listener));
        int on = 1;
        ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char c = 0;
        while (::recv(s.fd, &c, 1, 0) == 1 && ::send(s.fd, &c, 1, MSG_NOSIGNAL) == 1) {
        }
    });
    int on = 1;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    double shortest = 1e9;
    for (int i = 0; i < rounds; ++i) {
        char c = 'p';
        auto start = clock_type::now();
        if (::send(sender, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(sender, &c, 1, 0) != 1) return 0;
        shortest =
            std::min(shortest, std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    }
    ::shutdown(sender, SHUT_WR);
    echo.get();
    return shortest;
}

enum class measured { rate, roundTrip, loss };

struct linkCase {
    const char* name;
    linkConditions conditions;
    measured what;
    double expected;  // Mbit/s, milliseconds, or a share of the segments
};

void PrintTo(const linkCase& c, std::ostream* out) {
    *out << c.name;
}

class LinkConditions : public ::testing::TestWithParam<linkCase> {};

TEST_P(LinkConditions, APlainTcpFlowMeasuresWhatWasSet) {
    const linkCase& c = GetParam();
    std::string why;
    if (!available(why)) GTEST_SKIP() << why;
    topology topo(natKind::cone, natKind::cone);
    ASSERT_TRUE(topo.ok()) << topo.error();
    auto error = shape(topo, "ra", c.conditions);
    ASSERT_EQ(error, "");

    fileDescriptor listener(listenIn(topo.ns("relay")));
    ASSERT_GE(listener.fd, 0);
    fileDescriptor sender(connectFrom(topo.ns("a")));
    ASSERT_GE(sender.fd, 0);

    double value = 0;
    switch (c.what) {
        case measured::rate:
            // About a second at the cap.
            value = bulkFlow(listener.fd, sender.fd, 3 << 20, 512 << 10).rateMbit;
            break;
        case measured::roundTrip:
            value = shortestRoundTripMs(listener.fd, sender.fd, 20);
            break;
        case measured::loss:
            // Enough segments that the count of losses varies by about 2.5% between runs.
            value = bulkFlow(listener.fd, sender.fd, 48 << 20, 0).lost;
            break;
    }
    EXPECT_NEAR(value, c.expected, c.expected * 0.1);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkConditions,
                         ::testing::Values(linkCase{"RateCap", {20, 0, 0}, measured::rate, 20},
                                           // The delay counts once each way.
                                           linkCase{"Delay", {0, 0, 15}, measured::roundTrip, 30},
                                           linkCase{"Loss", {0, 5, 0}, measured::loss, 0.05}),
                         [](const ::testing::TestParamInfo<linkCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace p2p::testing::netns
