// Arbitrary bytes as a client's side of a connection to the HTTP server the coordinator, the
// agent and the launcher share: request heads under the header limit, Content-Length and
// chunked bodies, pipelining, Expect: 100-continue, bodies read by handlers or left unread,
// in both of the server's modes (a thread per request; inline handlers, on the network thread
// or on worker threads). The fuzzer connects over loopback, sends the input (in pieces of a
// size the input picks), ends its side and reads until the server closes.
//
// The server must close once the input has ended (no hang), and everything it sent must be a
// sequence of complete, well-framed HTTP responses carrying only the header fields the
// handlers and the server set: a framing or header-injection bug shows up as bytes a client
// would misread.
// First input byte: bits 0-1 the server, bits 2-4 the size of each write.

#include "src/http/json_io.hpp"
#include "src/http/request.hpp"
#include "src/http/router.hpp"
#include "src/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

using namespace moravine;
namespace bhttp = boost::beast::http;

void fail(const char* why) {
    std::fprintf(stderr, "http_request_fuzz: %s\n", why);
    std::abort();
}

void check(bool condition, const char* why) {
    if (!condition) fail(why);
}

// Whether each request a handler saw was a HEAD, in the order the handlers ran: a response to
// HEAD has no body whatever its header says, so the reader must know.
std::mutex headsMu;
std::deque<bool> heads;

// A request's decoded path for a response header field: the server turns line breaks and NULs
// into spaces itself (that is under test); other control bytes no handler of ours puts in a
// field, and clients may refuse them, so they are left out here.
std::string fieldText(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7f)
            out.push_back(c);
        else if (c == '\r' || c == '\n' || c == '\0' || c == '\t')
            out.push_back(c);
    }
    return out;
}

std::string readBody(http::request& r, size_t perRead, bool& complete) {
    std::string out;
    std::string buffer(perRead, '\0');
    for (;;) {
        auto got = r.body().read(std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
        out.append(buffer.data(), got.count);
        if (got.err) {
            complete = isEndOfData(got.err);
            return out;
        }
    }
}

// Handlers shaped like the real ones: JSON in and out, streamed bodies, bodies left unread,
// replies with and without a declared length, request fields echoed into header fields.
http::handler makeHandler() {
    http::router routes;
    routes.handle("GET /health", [](http::responseWriter& w, http::request&) {
        http::writeJSON(w, 200, std::map<std::string, bool>{{"ok", true}});
    });
    routes.handle("POST /v1/transfers/{code}/finalize", [](http::responseWriter& w, http::request& r) {
        std::map<std::string, std::string> body;
        if (!http::decodeJSON(w, r, body)) return;
        body["code"] = std::string(r.pathValue("code"));
        http::writeJSON(w, 200, body);
    });
    routes.handle("POST /echo", [](http::responseWriter& w, http::request& r) {
        // Small reads, each written back as it arrives: a long body goes out chunked.
        std::string buffer(5, '\0');
        for (;;) {
            auto got = r.body().read(std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
            if (got.count > 0 && w.write(std::string_view(buffer.data(), got.count)).err) return;
            if (got.err) return;
        }
    });
    routes.handle("PUT /sized", [](http::responseWriter& w, http::request& r) {
        bool complete = false;
        std::string body = readBody(r, 4096, complete);
        if (!complete) {
            http::writeJSONError(w, 400, "body cut short");
            return;
        }
        w.header().set(bhttp::field::content_length, std::to_string(body.size()));
        w.header().set("X-Length", r.contentLength() ? std::to_string(*r.contentLength()) : "chunked");
        w.write(std::string_view(body).substr(0, body.size() / 2));
        (void)w.flush();
        w.write(std::string_view(body).substr(body.size() / 2));
    });
    routes.handle("/skip/", [](http::responseWriter& w, http::request& r) {
        // The body stays unread: the server drains or closes.
        w.header().set("X-Path", fieldText(r.path()));
        w.write("skipped\n");
    });
    routes.handle("GET /status/{code}", [](http::responseWriter& w, http::request& r) {
        int code = 0;
        for (char c : r.pathValue("code")) {
            if (c < '0' || c > '9' || code > 999) break;
            code = code * 10 + (c - '0');
        }
        w.writeHeader(200 + code % 800);
        (void)w.flush();
        w.write("status\n");
    });
    routes.handle("/", [](http::responseWriter& w, http::request& r) {
        w.header().set("X-Path", fieldText(r.path()));
        w.header().set("X-Query", fieldText(r.query("a")));
        std::map<std::string, std::string> seen{
            {"method", r.method()},
            {"target", r.target()},
            {"rawPath", r.rawPath()},
            {"rawQuery", r.rawQuery()},
            {"host", r.host()},
            {"echo", std::string(r.header("X-Echo"))},
            {"b", r.hasQuery("b") ? "yes" : "no"},
        };
        http::writeJSON(w, 200, seen);
    });
    return [routes = std::move(routes)](http::responseWriter& w, http::request& r) {
        {
            std::lock_guard lock(headsMu);
            heads.push_back(r.method() == "HEAD");
        }
        routes(w, r);
    };
}

// Servers on ephemeral loopback ports, for the life of the process. Limits are small so that
// short inputs reach them; time limits are long, since the client always ends its side.
struct liveServer {
    explicit liveServer(http::serverOptions options) : server(makeHandler(), options) {
        if (auto err = server.listen("127.0.0.1:0")) fail("listen failed");
        server.start();
        auto address = server.address();
        port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    }
    http::server server;
    uint16_t port = 0;
};

http::serverOptions optionsFor(int kind) {
    http::serverOptions options;
    options.readHeaderTimeout = std::chrono::seconds(60);
    options.idleTimeout = std::chrono::seconds(60);
    options.silenceTimeout = std::chrono::seconds(60);
    options.maxHeaderBytes = 2048;
    if (kind > 0) {
        options.inlineHandlers = true;
        options.handlerThreads = kind == 2 ? 2 : 0;
        options.inlineBodyLimit = 1025;
        options.inlineBodyTimeout = std::chrono::seconds(60);
    }
    return options;
}

uint16_t serverPort(int kind) {
    static liveServer* servers[3] = {};
    if (!servers[kind]) servers[kind] = new liveServer(optionsFor(kind));
    return servers[kind]->port;
}

// Sends `input` in pieces of `piece` bytes, ends the sending side and returns what arrives
// until the server closes. Reads while sending, so neither side can block the other.
std::string exchange(uint16_t port, std::string_view input, size_t piece) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    check(fd >= 0, "socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
        fail("connect failed");

    std::string received;
    size_t sent = 0;
    bool writing = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (writing && sent == input.size()) {
            ::shutdown(fd, SHUT_WR);
            writing = false;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("the server neither answered nor closed within 10 s of the input's end");
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) fail("poll failed");
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            size_t n = std::min(piece, input.size() - sent);
            ssize_t w = ::send(fd, input.data() + sent, n, MSG_NOSIGNAL);
            if (w > 0) {
                sent += static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                writing = false;  // the server closed; what it sent is still to be read
            }
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            char buffer[16384];
            ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            if (r > 0) {
                received.append(buffer, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
    }
    ::close(fd);
    return received;
}

bool expectedField(std::string_view name) {
    static constexpr std::string_view known[] = {
        "Content-Type",  "Content-Length", "Transfer-Encoding",      "Connection", "Date",
        "Cache-Control", "Allow",          "X-Content-Type-Options", "X-Path",     "X-Query",
        "X-Length",
    };
    return std::any_of(std::begin(known), std::end(known),
                       [&](std::string_view k) { return boost::beast::iequals(k, name); });
}

// Everything the server sent, read as a client would: complete responses, one after another.
void checkResponses(std::string_view rest) {
    while (!rest.empty()) {
        bool interim = rest.size() >= 10 &&
                       (rest.substr(0, 9) == "HTTP/1.1 " || rest.substr(0, 9) == "HTTP/1.0 ") &&
                       rest[9] == '1';
        bool head = false;
        if (!interim) {
            std::lock_guard lock(headsMu);
            if (!heads.empty()) {
                head = heads.front();
                heads.pop_front();
            }
        }
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        parser.header_limit(1 << 20);
        parser.eager(true);
        parser.skip(head);
        boost::beast::error_code ec;
        while (!parser.is_done() && !rest.empty()) {
            size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
            rest.remove_prefix(used);
            if (ec == bhttp::error::need_more) {
                if (used == 0) break;
                ec = {};
                continue;
            }
            if (ec) {
                std::fprintf(stderr, "response does not parse: %s\n", ec.message().c_str());
                fail("the server sent bytes that are not an HTTP response");
            }
        }
        if (!parser.is_done()) {
            parser.put_eof(ec);
            if (ec || !parser.is_done()) fail("the server's last response was cut short");
        }
        for (const auto& f : parser.get()) {
            if (!expectedField(f.name_string())) {
                std::fprintf(stderr, "unexpected field: %.*s\n", static_cast<int>(f.name_string().size()),
                             f.name_string().data());
                fail("a response carries a header field nobody set");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static constexpr size_t pieces[] = {SIZE_MAX, 1, 2, 5, 17, 64, 300, 1000};
    const int kind = (data[0] & 3) == 3 ? 0 : data[0] & 3;
    const size_t piece = pieces[(data[0] >> 2) & 7];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    {
        std::lock_guard lock(headsMu);
        heads.clear();
    }
    checkResponses(exchange(serverPort(kind), input, piece));
    return 0;
}
