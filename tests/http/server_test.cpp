/*
 * Exercises the server over real loopback sockets: framing, connection reuse, streaming, malformed
 * input, time limits, connection caps and shutdown. Typically a test gives a liveServer a handler,
 * sends raw request bytes through a rawConnection, and compares the reply or waits for the close.
 * Handlers run on other threads than the test, so what they learn comes back through promises,
 * atomics or data under a mutex. Locals that a handler captures by reference are declared before
 * its server, so that they are destroyed after it.
 */
#include "src/http/server.hpp"
#include "src/http/request.hpp"
#include "tests/support/http_test_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace moravine::http {
namespace {

using namespace std::chrono_literals;
using testing::httpReply;
using testing::httpRequest;
using testing::rawConnection;

// A server on an ephemeral loopback port, serving on its own thread for the test's duration.
class liveServer {
public:
    // listen comes before start, so the port is bound and address() can name it by the time the
    // constructor returns. EXPECT is used because the ASSERT macros return from the function,
    // which a constructor does not allow.
    explicit liveServer(handler h, serverOptions options = {}) : server_(std::move(h), options) {
        auto err = server_.listen("127.0.0.1:0");
        EXPECT_FALSE(err) << err.text();
        server_.start();
    }
    // Asked for once and then kept, so callers get a reference to a string that lives as long as
    // this object.
    const std::string& address() {
        if (address_.empty()) address_ = server_.address();
        return address_;
    }
    void shutdown() { server_.shutdown(); }

private:
    server server_;
    std::string address_;
};

// Appends the bytes before looking at the error, since a read may bring both. A normal end of data
// leaves failure untouched, so the caller has to pass in an empty error; any other error is
// stored, and the bytes read up to then are still returned.
std::string readAll(byteReader& reader, error& failure) {
    std::string out;
    uint8_t buf[7000];
    for (;;) {
        auto r = reader.read(buf);
        out.append(reinterpret_cast<char*>(buf), r.count);
        if (r.err) {
            if (!isEndOfData(r.err)) failure = r.err;
            return out;
        }
    }
}

// Makes a text in which lost or repeated pieces show up. The term i * 7 alone would repeat every
// 26 letters; i / 251 shifts the sequence after each 251 and stretches the period to 26 * 251 =
// 6526. Indexes 0, 1 and 2 give a, h and o; index 251 gives (1757 + 1) % 26 = 16, which is q.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST(HttpServer, ShortReplyGetsContentLengthAndConnectionIsReused) {
    std::atomic<int> calls{0};
    liveServer srv([&](responseWriter& w, request& r) {
        ++calls;
        w.header().set("X-Path", r.path());
        // Two writes must still end up under one Content-Length, so the server has to hold the
        // start of the body back until the handler is done.
        w.write("hello ");
        w.write(r.query("name"));
    });
    rawConnection c(srv.address());
    ASSERT_TRUE(c.connected());
    // Both requests use the same connection, so a wrong length in the first reply would put the
    // reading of the second out of step.
    for (const char* name : {"one", "two"}) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(c.send(std::string("GET /a%20b?name=") + name + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        httpReply reply = c.readReply();
        ASSERT_FALSE(reply.err) << reply.err.text();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.reason, "OK");
        EXPECT_EQ(reply.body, std::string("hello ") + name);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
        EXPECT_FALSE(reply.chunked);
        EXPECT_EQ(reply.header("X-Path"), "/a b");
        EXPECT_TRUE(reply.has("Date"));
        EXPECT_TRUE(reply.keepAlive);
    }
    EXPECT_EQ(calls, 2);
}

TEST(HttpServer, LongBodyWithoutDeclaredLengthIsChunked) {
    const std::string body = pattern(3 * 1024 * 1024 + 17);
    liveServer srv([&](responseWriter& w, request&) {
        // Uneven pieces, and a flush in the middle.
        size_t at = 0;
        // The pieces are 1, 4, 13, 40, 121 bytes and so on, the last one clipped to what is left.
        // After the fourth piece 58 bytes are written, after the fifth 179, so the flushes begin
        // with the fifth.
        size_t step = 1;
        while (at < body.size()) {
            size_t n = std::min(step, body.size() - at);
            w.write(std::string_view(body).substr(at, n));
            at += n;
            step = step * 3 + 1;
            if (at > 100) w.flush();
        }
    });
    rawConnection c(srv.address());
    ASSERT_FALSE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    httpReply reply = c.readReply();
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_TRUE(reply.chunked);
    EXPECT_FALSE(reply.has("Content-Length"));
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 3 MiB.
    EXPECT_TRUE(reply.body == body);
    // The connection stays usable after a chunked reply.
    ASSERT_FALSE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.readReply().body.size(), body.size());
}

TEST(HttpServer, FlushSendsHeaderBeforeHandlerEnds) {
    std::promise<void> release;
    auto released = release.get_future().share();
    liveServer srv([&](responseWriter& w, request&) {
        w.writeHeader(202);
        w.write("first");
        w.flush();
        // The wait is bounded: if the test stops early and never sets the promise, the handler
        // still ends and does not hold up the server's destruction.
        released.wait_for(20s);
        w.write("second");
    });
    rawConnection c(srv.address());
    ASSERT_FALSE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The header and the first chunk arrive while the handler still waits.
    std::string early = c.readUntil("first\r\n");
    EXPECT_NE(early.find("HTTP/1.1 202 Accepted\r\n"), std::string::npos);
    EXPECT_NE(early.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_NE(early.find("5\r\nfirst\r\n"), std::string::npos);
    release.set_value();
    // The status and the first chunk are expected again here, so readUntil must leave the bytes it
    // returned in place for readReply.
    httpReply reply = c.readReply();
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, "firstsecond");
}

TEST(HttpServer, DeclaredContentLengthIsHonoured) {
    const std::string body = pattern(100000);
    std::promise<ioResult> overflow;
    liveServer srv([&](responseWriter& w, request&) {
        w.header().set("Content-Length", std::to_string(body.size()));
        // This write and the next add up to exactly the declared 100000 bytes, so the "x" after
        // them is the first byte too many.
        w.write(std::string_view(body).substr(0, 10));
        w.write(std::string_view(body).substr(10));
        overflow.set_value(w.write("x"));
    });
    rawConnection c(srv.address());
    ASSERT_FALSE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    httpReply reply = c.readReply();
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_FALSE(reply.chunked);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(reply.body == body);
    auto extra = overflow.get_future().get();
    EXPECT_EQ(extra.count, 0u);
    EXPECT_EQ(extra.err.text(), "http: wrote more than the declared Content-Length");
    // The refused byte was never sent, so the stream is still in step and the connection can serve
    // on.
    EXPECT_TRUE(reply.keepAlive);
}

TEST(HttpServer, ShortBodyAfterDeclaredLengthClosesConnection) {
    liveServer srv([&](responseWriter& w, request&) {
        w.header().set("Content-Length", "100");
        // 9 bytes of the 100 announced. The header has promised more than the handler delivers,
        // and closing is what tells the client that the rest will not come.
        w.write("only this");
    });
    rawConnection c(srv.address());
    ASSERT_FALSE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    std::string raw = c.readUntilClose(closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(raw.find("Content-Length: 100\r\n"), std::string::npos);
    EXPECT_TRUE(raw.ends_with("\r\n\r\nonly this")) << raw;
}

// A handler that finds its body bad after sending part of it cuts the response: a chunked body
// gets no end marker, a response whose header never went out is never sent, and the
// connection closes either way, so the client cannot take what it got for whole.
TEST(HttpServer, CutResponsesEndWithoutTheirEnd) {
    struct {
        const char* name;
        bool flushFirst;
        std::string wanted;  // what the client reads before the close
    } cases[] = {
        {"chunked body under way", true, "HTTP/1.1 200 OK"},
        {"nothing sent yet", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<ioResult> afterCut;
        liveServer srv([&](responseWriter& w, request&) {
            w.write("partial body");
            // Decides which case this is: the flush sends the header and a first chunk, while
            // without it the short body is still held when cut is called.
            if (c.flushFirst) w.flush();
            w.cut();
            afterCut.set_value(w.write("more"));
        });
        rawConnection conn(srv.address());
        ASSERT_FALSE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        bool closed = false;
        std::string raw = conn.readUntilClose(closed);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(raw.starts_with(c.wanted)) << raw;
        if (c.flushFirst) {
            // The c is the chunk size in hex: "partial body" has 12 bytes.
            EXPECT_NE(raw.find("c\r\npartial body\r\n"), std::string::npos) << raw;
            EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos) << "a cut body has no end marker: " << raw;
        } else {
            EXPECT_EQ(raw, "");
        }
        // A write after the cut must accept nothing.
        EXPECT_EQ(afterCut.get_future().get().count, 0u);
    }
}

TEST(HttpServer, EmptyHandlerAnswers200WithEmptyBody) {
    liveServer srv([](responseWriter&, request&) {});
    httpReply reply = httpRequest(srv.address(), "GET", "/");
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Length"), "0");
    EXPECT_EQ(reply.body, "");
}

TEST(HttpServer, StatusWithoutBodyRefusesWrites) {
    std::promise<ioResult> attempt;
    // The handler runs twice, once per request, and a promise can be set only once: a second
    // set_value would throw.
    std::once_flag once;
    liveServer srv([&](responseWriter& w, request&) {
        w.writeHeader(204);
        auto result = w.write("x");
        std::call_once(once, [&] { attempt.set_value(result); });
    });
    rawConnection c(srv.address());
    ASSERT_FALSE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    httpReply reply = c.readReply();
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.status, 204);
    // A 204 reply ends with its header, so neither field may announce a body.
    EXPECT_FALSE(reply.has("Content-Length"));
    EXPECT_FALSE(reply.has("Transfer-Encoding"));
    EXPECT_TRUE(attempt.get_future().get().err);
    // Nothing stray follows: the next reply parses cleanly.
    ASSERT_FALSE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    httpReply again = c.readReply();
    EXPECT_FALSE(again.err) << again.err.text();
    EXPECT_EQ(again.status, 204);
}

TEST(HttpServer, HeadSendsHeaderButNoBody) {
    liveServer srv([&](responseWriter& w, request& r) {
        w.header().set("X-Method", r.method());
        w.write(pattern(10000));
    });
    rawConnection c(srv.address());
    // Both requests go out in one piece, so the GET is already on its way when the HEAD is
    // answered.
    ASSERT_FALSE(c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The argument tells the reader to expect no body: a reply to HEAD may announce a length
    // without sending the bytes.
    httpReply head = c.readReply(true);
    ASSERT_FALSE(head.err) << head.err.text();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("X-Method"), "HEAD");
    // The GET that follows on the same connection proves no body bytes were sent.
    httpReply get = c.readReply();
    ASSERT_FALSE(get.err) << get.err.text();
    EXPECT_EQ(get.header("X-Method"), "GET");
    EXPECT_EQ(get.body, pattern(10000));
}

TEST(HttpServer, RequestBodiesStreamThroughTheReader) {
    // Guards the two vectors, which the handler fills on a server thread and the test reads on its
    // own.
    std::mutex mu;
    std::vector<std::string> seenBodies;
    std::vector<std::optional<uint64_t>> seenLengths;
    liveServer srv([&](responseWriter& w, request& r) {
        error failure;
        std::string body = readAll(r.body(), failure);
        {
            std::lock_guard lock(mu);
            seenBodies.push_back(body);
            seenLengths.push_back(r.contentLength());
        }
        // Written only after the body has been recorded, so a client that holds the reply can
        // count on finding its entry.
        w.write(failure ? "failed: " + failure.text() : "got " + std::to_string(body.size()));
    });
    const std::string big = pattern(5 * 1024 * 1024 + 3);

    struct caseT {
        const char* name;
        std::string request;
        std::string expectedBody;
        std::optional<uint64_t> expectedLength;
    };
    // The chunks hold 3, 1 and 10 bytes, the last size given as A in hex, which makes the 14 bytes
    // expected; the ;ext=1 behind a size has to be skipped. A chunked body has no length known
    // beforehand, whereas a request with neither field has the known length 0.
    std::vector<caseT> cases = {
        {"content-length",
         "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         big, big.size()},
        {"chunked",
         "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;ext=1\r\nd\r\n"
         "A\r\n0123456789\r\n0\r\n\r\n",
         "abcd0123456789", std::nullopt},
        {"no body", "POST /u HTTP/1.1\r\nHost: x\r\n\r\n", "", 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        rawConnection c(srv.address());
        // Send in uneven pieces so the body arrives across many reads.
        size_t at = 0;
        // Steps of 1, 8, 43, 218 bytes and so on: the first ones break up the request line and the
        // header, the later ones the long body.
        size_t step = 1;
        while (at < tc.request.size()) {
            size_t n = std::min(step, tc.request.size() - at);
            ASSERT_FALSE(c.send(std::string_view(tc.request).substr(at, n)));
            at += n;
            step = step * 5 + 3;
        }
        httpReply reply = c.readReply();
        ASSERT_FALSE(reply.err) << reply.err.text();
        EXPECT_EQ(reply.body, "got " + std::to_string(tc.expectedBody.size()));
        std::lock_guard lock(mu);
        ASSERT_FALSE(seenBodies.empty());
        // The cases run one after another, so the last entry belongs to the request just answered.
        EXPECT_TRUE(seenBodies.back() == tc.expectedBody);
        EXPECT_EQ(seenLengths.back(), tc.expectedLength);
    }
}

TEST(HttpServer, BodyCutShortIsAnUnexpectedEnd) {
    std::promise<std::string> outcome;
    liveServer srv([&](responseWriter&, request& r) {
        error failure;
        std::string body = readAll(r.body(), failure);
        outcome.set_value(body + "|" + failure.text());
    });
    {
        rawConnection c(srv.address());
        // Announces ten bytes and sends three before the close.
        ASSERT_FALSE(c.send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
        c.close();
    }
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    // The handler must get the three bytes and an error as well; with a normal end it would take
    // "abc" for the whole body.
    EXPECT_EQ(f.get(), "abc|unexpected EOF");
}

TEST(HttpServer, UnreadBodyKeepsSmallConnectionsAndClosesLargeOnes) {
    liveServer srv([](responseWriter& w, request&) { w.write("ignored your body"); });
    {
        SCOPED_TRACE("small body is drained");
        rawConnection c(srv.address());
        // The unread 1000 bytes stand in front of the next request on the stream. Unless the
        // server reads past them, it would take them for a request line.
        ASSERT_FALSE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + pattern(1000)));
        EXPECT_EQ(c.readReply().body, "ignored your body");
        ASSERT_FALSE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(c.readReply().body, "ignored your body");
    }
    {
        SCOPED_TRACE("large body closes after a complete reply");
        rawConnection c(srv.address());
        // Far more than is worth reading just to keep the connection, so here the server has to
        // send its whole reply and then close.
        const size_t size = 8 * 1024 * 1024;
        // The server answers without reading the body, so the reply has to be read while sending.
        httpReply reply =
            c.sendWhileReading("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                               "\r\n\r\n" + pattern(size));
        ASSERT_FALSE(reply.err) << reply.err.text();
        EXPECT_EQ(reply.body, "ignored your body");
        bool closed = false;
        c.readUntilClose(closed);
        EXPECT_TRUE(closed);
    }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    liveServer srv([](responseWriter& w, request& r) { w.write(r.path()); });
    rawConnection c(srv.address());
    // Sent without waiting for any reply. Each answer carries its own path, so the order of the
    // bodies is the order of the answers, and the close asked for by the third may come only after
    // its reply.
    ASSERT_FALSE(
        c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(c.readReply().body, "/1");
    EXPECT_EQ(c.readReply().body, "/2");
    httpReply last = c.readReply();
    EXPECT_EQ(last.body, "/3");
    EXPECT_EQ(last.header("Connection"), "close");
    bool closed = false;
    EXPECT_EQ(c.readUntilClose(closed), "");
    EXPECT_TRUE(closed);
}

TEST(HttpServer, Http10IsAnsweredAndClosed) {
    liveServer srv([](responseWriter& w, request& r) {
        // The version is a two-digit number, 10 for HTTP/1.0, which gives the "v10" below.
        w.write("v" + std::to_string(r.version()));
        // Forces the header out while the length is still unknown. HTTP/1.0 has no chunked coding,
        // so the body has to run until the close.
        w.flush();
        w.write(" streamed");
    });
    rawConnection c(srv.address());
    ASSERT_FALSE(c.send("GET / HTTP/1.0\r\n\r\n"));
    bool closed = false;
    std::string raw = c.readUntilClose(closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
    EXPECT_EQ(raw.find("chunked"), std::string::npos);
    EXPECT_TRUE(raw.ends_with("\r\n\r\nv10 streamed")) << raw;
}

TEST(HttpServer, MalformedRequestsGetAnErrorAndTheConnectionCloses) {
    std::atomic<int> calls{0};
    liveServer srv([&](responseWriter& w, request&) {
        ++calls;
        w.write("ok");
    });
    struct caseT {
        const char* name;
        std::string request;
        std::string statusLine;
    };
    std::vector<caseT> cases = {
        {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"space in method", "G T / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"bad version", "GET / HTTP/x.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"unsupported version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nBroken\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"overflowing content length",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"bad target", "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    serverOptions small;
    // 64 KiB, which the X-Big field with its 70000 letters exceeds. That must give 431, a
    // different answer from the 400 for malformed input.
    small.maxHeaderBytes = 65536;
    liveServer limited([&](responseWriter& w, request&) { w.write("ok"); }, small);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case needs a new connection, because the server closes it after the error.
        rawConnection c(limited.address());
        ASSERT_FALSE(c.send(tc.request));
        bool closed = false;
        std::string raw = c.readUntilClose(closed);
        EXPECT_TRUE(closed);
        // Only the start is compared, since more header fields and possibly a body follow the
        // status line.
        EXPECT_TRUE(raw.starts_with(tc.statusLine)) << raw;
        EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos);
    }
    // A broken chunked body reaches the handler as a read error.
    {
        std::promise<std::string> outcome;
        liveServer chunks([&](responseWriter& w, request& r) {
            error failure;
            readAll(r.body(), failure);
            outcome.set_value(failure.text());
            w.write("done");
        });
        rawConnection c(chunks.address());
        // ZZ is not a hex number, so no chunk size can be read from it. The header itself is
        // sound, which is why the handler runs at all and meets the error in its read.
        ASSERT_FALSE(c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n"));
        auto f = outcome.get_future();
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(f.get().empty());
        bool closed = false;
        c.readUntilClose(closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(calls, 0);
    // The server still serves.
    EXPECT_EQ(httpRequest(srv.address(), "GET", "/").body, "ok");
}

TEST(HttpServer, SlowHeaderIsCutOffWhileOthersAreServed) {
    serverOptions options;
    options.readHeaderTimeout = 300ms;
    liveServer srv([](responseWriter& w, request&) { w.write("served"); }, options);

    rawConnection slow(srv.address());
    // The blank line that would end the header never comes, so only the time limit can finish this
    // connection.
    ASSERT_FALSE(slow.send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    // Sends nothing at all and has to be closed as well.
    rawConnection idle(srv.address());

    // Served while the slow client holds its connection open.
    EXPECT_EQ(httpRequest(srv.address(), "GET", "/").body, "served");

    bool closed = false;
    std::string got = slow.readUntilClose(closed, 20s);
    EXPECT_TRUE(closed);
    // The connection is closed without a reply, not even an error status.
    EXPECT_EQ(got, "");
    got = idle.readUntilClose(closed, 20s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_EQ(httpRequest(srv.address(), "GET", "/").body, "served");
}

TEST(HttpServer, NoTimeLimitOnceTheHeaderIsIn) {
    serverOptions options;
    // Much shorter than the pause below, so a limit that went on running after the header would
    // show.
    options.readHeaderTimeout = 100ms;
    std::promise<void> release;
    auto released = release.get_future().share();
    liveServer srv(
        [&](responseWriter& w, request& r) {
            // Outlasts the header limit several times over, then reads the body.
            released.wait_for(20s);
            error failure;
            w.write(readAll(r.body(), failure));
        },
        options);
    rawConnection c(srv.address());
    // Half of the announced body, so a read by the handler has to wait for the rest.
    ASSERT_FALSE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
    // Five times the header limit with the handler waiting and the body incomplete: neither a
    // reply nor a close may come.
    EXPECT_TRUE(c.staysQuiet(500ms));
    ASSERT_FALSE(c.send("cd"));
    release.set_value();
    EXPECT_EQ(c.readReply().body, "abcd");
}

TEST(HttpServer, BlockedHandlerDoesNotHoldOthers) {
    std::promise<void> release;
    auto released = release.get_future().share();
    liveServer srv([&](responseWriter& w, request& r) {
        // Just one path waits, so the same server has a blocked request and free ones at the same
        // time.
        if (r.path() == "/wait") released.wait_for(20s);
        w.write(r.path());
    });
    rawConnection waiting(srv.address());
    ASSERT_FALSE(waiting.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    // These have to be answered before release is set below, that is, while the handler for /wait
    // is still held.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(httpRequest(srv.address(), "GET", "/free").body, "/free");
    release.set_value();
    EXPECT_EQ(waiting.readReply().body, "/wait");
}

TEST(HttpServer, ClientGoingAwayCancelsTheRequestContext) {
    std::promise<std::string> outcome;
    liveServer srv([&](responseWriter&, request& r) {
        // waitFor gives true once the context has ended and false when the time runs out. The
        // handler neither reads nor writes, so the server has to notice the close by itself.
        bool ended = r.ctx()->waitFor(20s);
        outcome.set_value(ended ? r.ctx()->err().text() : "still running");
    });
    {
        rawConnection c(srv.address());
        ASSERT_FALSE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        c.close();
    }
    auto f = outcome.get_future();
    // Longer than the handler's own 20 seconds, so a context that is not cancelled is reported as
    // "still running" and not as a missing result.
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), "context canceled");
}

TEST(HttpServer, ExpectContinueGetsInterimResponseWhenBodyIsRead) {
    liveServer srv([&](responseWriter& w, request& r) {
        error failure;
        w.write("body=" + readAll(r.body(), failure));
    });
    rawConnection c(srv.address());
    // The header alone: the client holds the body back until it is told to go on.
    ASSERT_FALSE(c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // Read as a reply without a body, which an interim 100 is. It has to come because the handler
    // reads; the client has sent no body byte by now.
    httpReply interim = c.readReply(true);
    ASSERT_FALSE(interim.err) << interim.err.text();
    EXPECT_EQ(interim.status, 100);
    ASSERT_FALSE(c.send("hello"));
    httpReply reply = c.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "body=hello");
}

TEST(HttpServer, ThrowingHandlerClosesOnlyItsConnection) {
    liveServer srv([](responseWriter& w, request& r) {
        // Thrown before anything is written, so the client gets no status at all, only the close.
        if (r.path() == "/throw") throw std::runtime_error("handler bug");
        w.write("fine");
    });
    rawConnection c(srv.address());
    ASSERT_FALSE(c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(c.readUntilClose(closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(httpRequest(srv.address(), "GET", "/").body, "fine");
}

TEST(HttpServer, ConnectionCapMakesLaterClientsWait) {
    serverOptions options;
    options.maxConnections = 1;
    liveServer srv([](responseWriter& w, request&) { w.write("hi"); }, options);
    rawConnection first(srv.address());
    ASSERT_FALSE(first.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The reply leaves the connection open, so it still takes up the only place.
    EXPECT_EQ(first.readReply().body, "hi");
    rawConnection second(srv.address());
    // The system can complete a TCP connection before the server attends to it, so connecting
    // succeeds even though the cap is reached.
    ASSERT_TRUE(second.connected());
    ASSERT_FALSE(second.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(second.staysQuiet(200ms));
    // Gives the place back. The request that the second client sent earlier is then answered
    // without being sent again.
    first.close();
    EXPECT_EQ(second.readReply().body, "hi");
}

TEST(HttpServer, ShutdownEndsBlockedHandlersAndConnections) {
    std::promise<void> waiting;
    std::promise<void> flooding;
    std::atomic<int> finished{0};
    // Held by pointer so that the test chooses when the server is destroyed: at the end, after an
    // explicit shutdown.
    auto srv = std::make_unique<liveServer>([&](responseWriter& w, request& r) {
        if (r.path() == "/ctx") {
            waiting.set_value();
            // Ends early only if shutdown cancels the context of the request.
            r.ctx()->waitFor(60s);
        } else {
            // Writes until the socket fails: the client never reads.
            flooding.set_value();
            std::string block(1 << 20, 'x');
            // Once the socket buffers are full, a write has to wait for the client. Shutdown must
            // make it return with an error, or this loop would not end.
            while (!w.write(block).err) {
            }
        }
        ++finished;
    });
    rawConnection waitingClient(srv->address());
    ASSERT_FALSE(waitingClient.send("GET /ctx HTTP/1.1\r\nHost: x\r\n\r\n"));
    rawConnection stuck(srv->address());
    ASSERT_FALSE(stuck.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
    rawConnection idle(srv->address());
    // Both handlers have to be inside their waits or writes before shutdown is called; otherwise
    // it might meet requests that have not started, and the count of 2 would not hold.
    waiting.get_future().wait();
    flooding.get_future().wait();
    srv->shutdown();
    // Checked without waiting, so shutdown must not return before both handlers have finished.
    EXPECT_EQ(finished, 2);
    bool closed = false;
    idle.readUntilClose(closed);
    EXPECT_TRUE(closed);
    // Destroying a server that is already shut down has to work too.
    srv.reset();
}

TEST(HttpServer, ShutdownWithoutServing) {
    server s([](responseWriter&, request&) {});
    ASSERT_FALSE(s.listen("127.0.0.1:0"));
    EXPECT_FALSE(s.address().empty());
    // Comes before serve on purpose: the later call must return at once with the closed error and
    // not begin to accept clients.
    s.shutdown();
    EXPECT_EQ(s.serve().text(), "http: Server closed");
}

TEST(HttpServer, ListenErrors) {
    server first([](responseWriter&, request&) {});
    ASSERT_FALSE(first.listen("127.0.0.1:0"));
    server second([](responseWriter&, request&) {});
    // The first server still holds this port, so binding it again has to fail.
    auto err = second.listen(first.address());
    ASSERT_TRUE(err);
    // What follows "bind: " is the system's own wording and is left open.
    EXPECT_TRUE(err.text().starts_with("listen tcp " + first.address() + ": bind: ")) << err.text();
    // In turn: no port, a port given by name, a port above 65535, and an IPv6 address without
    // brackets, in which the colon before the port cannot be told from the others.
    for (const char* bad : {"nocolon", "127.0.0.1:http", "127.0.0.1:70000", "::1:80"}) {
        SCOPED_TRACE(bad);
        server s([](responseWriter&, request&) {});
        EXPECT_TRUE(s.listen(bad));
    }
}

TEST(HttpServer, ListenAddressForms) {
    server any([](responseWriter& w, request&) { w.write("any"); });
    // Without a host the server listens on all interfaces, so the address it reports need not be
    // one that a client can connect to.
    ASSERT_FALSE(any.listen(":0"));
    std::string addr = any.address();
    // Takes what follows the last colon, because an IPv6 address has colons of its own.
    std::string port = addr.substr(addr.rfind(':') + 1);
    any.start();
    EXPECT_EQ(httpRequest("127.0.0.1:" + port, "GET", "/").body, "any");
    server named([](responseWriter&, request&) {});
    ASSERT_FALSE(named.listen("localhost:0"));
}

}  // namespace
}  // namespace moravine::http

namespace moravine::http {
namespace {

// Reads the whole body and answers with it, or with the reader's error.
void echoBody(responseWriter& w, request& r) {
    error failure;
    std::string body = readAll(r.body(), failure);
    w.write(failure ? "error: " + failure.text() : "body=" + body);
}

// True runs the handlers on the network thread, false gives each request a thread of its own.
// Tests of limits that hold in both modes run once with each.
serverOptions withMode(bool inlineHandlers) {
    serverOptions options;
    options.inlineHandlers = inlineHandlers;
    return options;
}

TEST(HttpServerBounds, BodiesMustKeepMoving) {
    for (bool inlineMode : {false, true}) {
        SCOPED_TRACE(inlineMode ? "inline handlers" : "thread per request");
        serverOptions options = withMode(inlineMode);
        options.silenceTimeout = 300ms;
        liveServer srv(echoBody, options);

        // Trickling, each byte well within the silence limit, for longer than that limit.
        rawConnection moving(srv.address());
        ASSERT_FALSE(moving.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n"));
        // Six bytes 100 ms apart take about 600 ms, twice the limit. They get through only if the
        // limit starts anew with each arrival and does not cover the body as a whole.
        for (char c : std::string("abcdef")) {
            std::this_thread::sleep_for(100ms);
            ASSERT_FALSE(moving.send(std::string(1, c)));
        }
        EXPECT_EQ(moving.readReply().body, "body=abcdef");

        // Silent after two bytes: the connection goes, whatever the handler does.
        rawConnection silent(srv.address());
        ASSERT_FALSE(silent.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nab"));
        bool closed = false;
        std::string got = silent.readUntilClose(closed, 20s);
        EXPECT_TRUE(closed);
        // Two bytes of six must not be answered as though they were the full body.
        EXPECT_EQ(got.find("body=ab"), std::string::npos);
        EXPECT_EQ(httpRequest(srv.address(), "GET", "/").status, 200);
    }
}

TEST(HttpServerBounds, SmallBodiesMustArriveWithinTheirTime) {
    // Bytes keep coming, but not fast enough to finish within 400 ms.
    serverOptions inlineOptions = withMode(true);
    // Inline handlers get their limit from the server options, while the threaded handler below
    // sets the same 400 ms on its request. Both ways must have the same effect.
    inlineOptions.inlineBodyTimeout = 400ms;
    liveServer inlineServer(echoBody, inlineOptions);
    liveServer threadServer(
        [](responseWriter& w, request& r) {
            // Set before the first read, so that the limit covers the whole body.
            r.limitBodyTime(400ms);
            echoBody(w, r);
        },
        withMode(false));
    for (liveServer* srv : {&inlineServer, &threadServer}) {
        rawConnection c(srv->address());
        ASSERT_FALSE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n"));
        // Ten bytes in about a second stay short of the 20 announced, so the body cannot complete
        // in any case.
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(100ms);
            // A failed send means that the server has already closed, which is what the test waits
            // for.
            if (c.send("a", 1s)) break;
        }
        bool closed = false;
        std::string got = c.readUntilClose(closed, 20s);
        EXPECT_TRUE(closed);
        EXPECT_EQ(got.find("body="), std::string::npos) << got;
    }
}

TEST(HttpServerBounds, InlineBodyIsCutAtItsLimit) {
    serverOptions options = withMode(true);
    options.inlineBodyLimit = 10;
    // Atomic because the handler stores it on a server thread while the test reads it.
    std::atomic<std::thread::id> handlerThread;
    liveServer srv(
        [&](responseWriter& w, request& r) {
            handlerThread = std::this_thread::get_id();
            echoBody(w, r);
        },
        options);
    rawConnection c(srv.address());
    // Within the limit: answered, and the connection serves the next request.
    ASSERT_FALSE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
    EXPECT_EQ(c.readReply().body, "body=0123456789");
    ASSERT_FALSE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"));
    EXPECT_EQ(c.readReply().body, "body=abcd");
    // Past it: the handler sees the first bytes and then an error; the connection closes.
    httpReply cut =
        c.sendWhileReading("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n" + std::string(30, 'z'));
    EXPECT_EQ(cut.body, "error: http: request body too large");
    EXPECT_EQ(cut.header("Connection"), "close");
    // One network thread ran every handler.
    EXPECT_NE(handlerThread.load(), std::this_thread::get_id());
}

TEST(HttpServerBounds, ConnectionsPerClientAreCapped) {
    serverOptions options = withMode(true);
    options.maxConnectionsPerClient = 2;
    // Exempt from the cap of 2, which is why the third connection from this address is expected to
    // be served.
    options.uncappedClients = {boost::asio::ip::make_address("127.0.0.3")};
    liveServer srv([](responseWriter& w, request&) { w.write("hi"); }, options);
    struct caseT {
        const char* source;
        bool thirdServed;
    };
    for (const caseT& c : {caseT{"127.0.0.1", false}, caseT{"127.0.0.2", false}, caseT{"127.0.0.3", true}}) {
        SCOPED_TRACE(c.source);
        // Keeps the connections open until the case ends. One that closed earlier would free a
        // place, and the third would no longer exceed the cap.
        std::vector<std::unique_ptr<rawConnection>> open;
        for (int i = 0; i < 3; ++i) {
            open.push_back(std::make_unique<rawConnection>(srv.address(), c.source));
            ASSERT_TRUE(open.back()->connected());
            // The result is not checked, because the third connection may already be closed when
            // this is sent.
            open.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        EXPECT_EQ(open[0]->readReply().body, "hi");
        EXPECT_EQ(open[1]->readReply().body, "hi");
        // Waits at most 5 seconds, so a third client that gets no answer does not hold up the
        // test.
        httpReply third = open[2]->readReply(false, 5s);
        EXPECT_EQ(third.status == 200, c.thirdServed) << third.err.text();
    }
}

TEST(HttpServerBounds, IdleKeptAliveConnectionsClose) {
    for (bool inlineMode : {false, true}) {
        SCOPED_TRACE(inlineMode ? "inline handlers" : "thread per request");
        serverOptions options = withMode(inlineMode);
        options.idleTimeout = 300ms;
        liveServer srv([](responseWriter& w, request&) { w.write("hi"); }, options);
        rawConnection c(srv.address());
        ASSERT_FALSE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        httpReply reply = c.readReply();
        // The reply itself leaves the connection open; the close that follows has to come from the
        // idle limit.
        EXPECT_TRUE(reply.keepAlive);
        bool closed = false;
        // The connection must end without another byte: no error reply is sent to a client that
        // has merely gone quiet.
        EXPECT_EQ(c.readUntilClose(closed, 20s), "");
        EXPECT_TRUE(closed);
    }
}

}  // namespace
}  // namespace moravine::http
