// link_delay: holds every packet of a netfilter queue for a fixed time before letting it go,
// the one-way delay of a simulated link (the kernel here has no netem). Test and benchmark
// support: topology.sh starts it inside a router namespace whose forward chain queues its
// packets here.
//
//   link_delay --queue N --ms D --netns NAME [--pidfile FILE]
//
// It binds the queue, then detaches and writes its process id, so the caller knows the queue
// is served once the command returns. Every packet waits the same time, so packets leave in
// the order they came: one batch verdict releases everything that is due. It exits on
// SIGTERM or when /run/netns/NAME disappears (the topology was taken down).

// glibc's network headers go first: after them the kernel's skip what glibc already defines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
// clang-format off
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
// clang-format on

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

struct heldPacket {
    uint32_t id;
    clock_type::time_point due;
};

struct delayLine {
    std::chrono::microseconds delay{};
    std::deque<heldPacket> held;
};

volatile sig_atomic_t stopping = 0;

void onTerm(int) {
    stopping = 1;
}

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* packet, void* data) {
    auto* line = static_cast<delayLine*>(data);
    if (const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(packet))
        line->held.push_back({ntohl(header->packet_id), clock_type::now() + line->delay});
    return 0;
}

const char* option(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return nullptr;
}

int usage() {
    std::fprintf(stderr, "usage: link_delay --queue N --ms D --netns NAME [--pidfile FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* queueText = option(argc, argv, "--queue");
    const char* msText = option(argc, argv, "--ms");
    const char* netnsName = option(argc, argv, "--netns");
    const char* pidfile = option(argc, argv, "--pidfile");
    if (!queueText || !msText || !netnsName) return usage();
    const std::string netnsPath = std::string("/run/netns/") + netnsName;

    delayLine line;
    line.delay = std::chrono::microseconds(static_cast<long>(std::strtod(msText, nullptr) * 1000));

    nfq_handle* handle = nfq_open();
    if (!handle) {
        std::perror("nfq_open");
        return 1;
    }
    nfq_q_handle* queue =
        nfq_create_queue(handle, static_cast<uint16_t>(std::atoi(queueText)), &onPacket, &line);
    if (!queue) {
        std::perror("nfq_create_queue");
        return 1;
    }
    // Only the packet id is needed; the payload stays in the kernel. Aggregated packets stay
    // whole, and the queue holds a gigabit path's worth of delay.
    nfq_set_mode(queue, NFQNL_COPY_META, 0);
    nfq_set_queue_flags(queue, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    nfq_set_queue_maxlen(queue, 200000);
    int fd = nfq_fd(handle);
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 32 << 20);
    int on = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);

    if (pid_t child = fork(); child < 0) {
        std::perror("fork");
        return 1;
    } else if (child > 0) {
        if (pidfile) {
            if (FILE* f = std::fopen(pidfile, "w")) {
                std::fprintf(f, "%d\n", child);
                std::fclose(f);
            }
        }
        // The child owns the queue now; nothing here to tear down.
        _exit(0);
    }
    setsid();
    // Let go of the caller's output: whoever reads it waits for its end.
    if (int null = open("/dev/null", O_RDWR); null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    // A delay line that waits for a busy core adds jitter of its own: run ahead of ordinary
    // processes where allowed, and wake on time.
    sched_param priority{};
    priority.sched_priority = 10;
    sched_setscheduler(0, SCHED_FIFO, &priority);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    signal(SIGTERM, onTerm);
    signal(SIGINT, onTerm);
    signal(SIGHUP, SIG_IGN);

    char buffer[1 << 16];
    auto nextCheck = clock_type::now();
    while (!stopping) {
        auto now = clock_type::now();
        if (now >= nextCheck) {
            struct stat st {};
            if (stat(netnsPath.c_str(), &st) != 0) break;
            nextCheck = now + std::chrono::seconds(1);
        }
        // Release what is due with one verdict: ids rise in arrival order.
        uint32_t lastDue = 0;
        bool anyDue = false;
        while (!line.held.empty() && line.held.front().due <= now) {
            lastDue = line.held.front().id;
            anyDue = true;
            line.held.pop_front();
        }
        if (anyDue) nfq_set_verdict_batch(queue, lastDue, NF_ACCEPT);

        auto wake = nextCheck;
        if (!line.held.empty() && line.held.front().due < wake) wake = line.held.front().due;
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - clock_type::now());
        if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
        timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                         static_cast<long>(wait.count() % 1000000000)};
        pollfd p{fd, POLLIN, 0};
        int ready = ppoll(&p, 1, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // Drain everything waiting, so a burst is timed from when it came rather than from
        // when a late read found it.
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            nfq_handle_packet(handle, buffer, static_cast<int>(n));
        }
    }
    nfq_destroy_queue(queue);
    nfq_close(handle);
    return 0;
}
