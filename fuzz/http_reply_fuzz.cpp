// Arbitrary bytes as the server's side of an HTTP exchange, read by our HTTP client: status
// line, header fields, Content-Length and chunked bodies, bodies cut short, through a plain GET
// and through the coordinator client's postJSON into a transfer record (replies outside 2xx
// become refusals). A loopback server answers each request with the input, in pieces of a
// size the input picks, and closes.
// First input byte: bit 0 GET or postJSON, bit 1 the GET's body limit (64 bytes or 1 MiB),
// bits 2-4 the size of each write.
// The client must return within its context's bound with a reply or an error, and a GET's body
// never passes its limit.

#include "src/coordinator/client.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/http/client.hpp"
#include "src/sync/context.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace moravine;

void check(bool condition) {
    if (!condition) std::abort();
}

// The reply the server sends next, and how.
std::mutex mu;
std::string reply;
size_t piece = SIZE_MAX;

// Reads the request head and a Content-Length body, waiting at most a little for each part.
void readRequest(int fd) {
    std::string in;
    char buffer[4096];
    size_t want = std::string::npos;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        in.append(buffer, static_cast<size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (want == std::string::npos) {
            auto at = in.find("Content-Length: ");
            size_t length = at == std::string::npos ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
            want = end + 4 + length;
        }
        if (in.size() >= want) return;
    }
}

void serve(int listener) {
    while (true) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        readRequest(fd);
        std::string out;
        size_t step;
        {
            std::lock_guard lock(mu);
            out = reply;
            step = piece;
        }
        for (size_t at = 0; at < out.size(); at += step) {
            size_t n = std::min(step, out.size() - at);
            if (send(fd, out.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        }
        shutdown(fd, SHUT_WR);
        // Let the client read to the end before the socket goes.
        char drain[512];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 2000) > 0 && recv(fd, drain, sizeof drain, 0) > 0) {
        }
        close(fd);
    }
}

// The server's port; started on first use and left running for the process.
uint16_t serverPort() {
    static const uint16_t port = [] {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(listener, 16) == 0);
        socklen_t length = sizeof addr;
        check(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0);
        std::thread(serve, listener).detach();
        return ntohs(addr.sin_port);
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static constexpr size_t pieces[] = {SIZE_MAX, 1, 2, 5, 17, 64, 300, 1000};
    std::string url = "http://127.0.0.1:" + std::to_string(serverPort()) + "/v1/transfers";
    {
        std::lock_guard lock(mu);
        reply.assign(reinterpret_cast<const char*>(data + 1), size - 1);
        piece = pieces[(data[0] >> 2) & 7];
    }
    auto ctx = context::withTimeout(context::background(), std::chrono::seconds(5));
    if (data[0] & 1) {
        transferCreate request;
        request.Name = "a.txt";
        transfer out;
        auto err = postJSON(ctx, url, request, out);
        check(!err || !err.text().empty());
    } else {
        size_t limit = (data[0] & 2) ? size_t{1} << 20 : 64;
        auto got = http::get(ctx, url, limit);
        // Any three digits pass as a status ("020" too); callers act on the 2xx range only.
        if (got) check(got->body.size() <= limit && got->status >= 0 && got->status <= 999);
    }
    return 0;
}
