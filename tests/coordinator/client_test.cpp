/*
 * Runs the HTTP client against real servers on loopback and compares the requests it sends and the
 * error texts it returns. cannedServer records a request and gives a fixed reply, silentServer
 * accepts and never answers so that deadlines and cancellation can be seen, and tlsServer serves a
 * fixed record under a certificate made during the test. They bind port 0, and tests build their
 * URLs from the port the system picked. postJSON writes its argument and fills `record` through
 * the JSON functions defined here; tests that only care about the reply post an empty stringMap.
 */
#include "src/coordinator/client.hpp"
#include "src/http/json_io.hpp"
#include "src/http/server.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace moravine {
namespace {

using namespace http;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using stringMap = std::map<std::string, std::string>;

struct record {
    std::string Code;
    int64_t Size = 0;
};
void toJSON(json::writer& w, const record& r) {
    w.beginObject();
    w.member("code", r.Code);
    w.member("size", r.Size);
    w.endObject();
}
// An absent member does not fail the decode: SuccessBodyMustBeJSONWithinOneMiB accepts a body
// without `size`. A false from either get() rejects the whole record.
bool fromJSON(const json::fields& f, record& r) {
    return f.get("code", r.Code) && f.get("size", r.Size);
}

// A server whose every reply is the given status line, content type and body.
class cannedServer {
public:
    // The handler captures copies of the reply's parts, because it runs long after the
    // constructor's arguments are gone. It stores what it saw before it writes the reply, so a
    // test that already has its answer finds the fields filled in once it takes mu_.
    cannedServer(int status, std::string contentType, std::string body)
        : srv_([=, this](responseWriter& w, request& r) {
              {
                  std::lock_guard lock(mu_);
                  seenMethod_ = r.method();
                  seenTarget_ = r.target();
                  seenType_ = std::string(r.header("Content-Type"));
                  seenHost_ = r.host();
                  std::string b;
                  uint8_t buf[4096];
                  for (;;) {
                      auto got = r.body().read(buf);
                      // Bytes may arrive together with the error that ends the body, so they are
                      // appended before the error is looked at.
                      b.append(reinterpret_cast<char*>(buf), got.count);
                      if (got.err) break;
                  }
                  seenBody_ = b;
              }
              // An empty content type leaves the header out, which the "no body" case uses.
              if (!contentType.empty()) w.header().set("Content-Type", contentType);
              w.writeHeader(status);
              w.write(body);
          }) {
        // listen() returns an error, so false means that it succeeded.
        EXPECT_FALSE(srv_.listen("127.0.0.1:0"));
        srv_.start();
    }
    std::string url(const std::string& path = "/v1/transfers") { return "http://" + srv_.address() + path; }

    std::mutex mu_;
    std::string seenMethod_, seenTarget_, seenType_, seenHost_, seenBody_;

private:
    // Declared last so that it is destroyed first, while the mutex and the fields its handler
    // writes still exist.
    server srv_;
};

TEST(PostJSON, SendsJSONAndFillsTheReply) {
    // The unknown member and the text after the closing brace must both be ignored: only the first
    // JSON value counts.
    cannedServer srv(201, "application/json", R"({"code":"004217","size":9,"extra":true} trailing)");
    record sent{"x<y", 5};
    record got;
    auto err = postJSON(context::background(), srv.url("/v1/transfers?a=b"), sent, got);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got.Code, "004217");
    EXPECT_EQ(got.Size, 9);
    std::lock_guard lock(srv.mu_);
    EXPECT_EQ(srv.seenMethod_, "POST");
    EXPECT_EQ(srv.seenTarget_, "/v1/transfers?a=b");
    EXPECT_EQ(srv.seenType_, "application/json");
    EXPECT_EQ(srv.seenBody_, "{\"code\":\"x\\u003cy\",\"size\":5}\n");
    EXPECT_EQ(srv.seenHost_, srv.url("").substr(7));
}

TEST(PostJSON, RefusalsCarryTheServersWords) {
    struct caseT {
        const char* name;
        int status;
        const char* contentType;
        std::string body;
        std::string error;
    };
    // A non-empty string in `error` becomes the whole error text. Otherwise the client falls back
    // to the status code and its reason. In the last case the padding puts `error` beyond the
    // first MiB, and it is treated as if it were not there.
    std::vector<caseT> cases = {
        {"error text", 404, "application/json", R"({"error":"code not found or expired"})",
         "code not found or expired"},
        {"error text among other members", 409, "application/json", R"({"code":5,"error":"busy"})", "busy"},
        {"empty error text", 400, "application/json", R"({"error":""})",
         "coordinator returned 400 Bad Request"},
        {"html page", 503, "text/html", "<html><body>down</body></html>",
         "coordinator returned 503 Service Unavailable"},
        {"no body", 502, "", "", "coordinator returned 502 Bad Gateway"},
        {"error not a string", 500, "application/json", R"({"error":{"text":"x"}})",
         "coordinator returned 500 Internal Server Error"},
        {"json array", 500, "application/json", R"(["error"])",
         "coordinator returned 500 Internal Server Error"},
        {"error far into a long body", 500, "application/json",
         R"({"pad":")" + std::string(1 << 20, 'p') + R"(","error":"late"})",
         "coordinator returned 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cannedServer srv(c.status, c.contentType, c.body);
        record got;
        auto err = postJSON(context::background(), srv.url(), stringMap{}, got);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), c.error);
    }
}

TEST(PostJSON, SuccessBodyMustBeJSONWithinOneMiB) {
    struct caseT {
        const char* name;
        std::string body;
        bool ok;
    };
    std::string longValue = R"({"code":")" + std::string(1 << 20, 'c') + R"("})";
    // `{"code":"` is 9 characters and `"}` is 2, so with 11 fewer c's the body is exactly 1048576
    // bytes. `longValue` is 11 bytes over, and its closing quote falls outside the limit.
    std::string fits = R"({"code":")" + std::string((1 << 20) - 11, 'c') + R"("})";
    for (const auto& c : std::vector<caseT>{
             {"empty", "", false},
             {"not json", "<html>", false},
             {"wrong type", R"({"size":"9"})", false},
             {"value past 1 MiB", longValue, false},
             {"value ending at 1 MiB", fits, true},
         }) {
        SCOPED_TRACE(c.name);
        cannedServer srv(200, "application/json", c.body);
        record got;
        auto err = postJSON(context::background(), srv.url(), stringMap{}, got);
        EXPECT_EQ(!err, c.ok) << err.text();
        if (err) {
            // The status was 200, so a body that cannot be decoded must not be reported as a
            // refusal by the coordinator.
            EXPECT_FALSE(err.text().starts_with("coordinator returned"));
        }
    }
}

// Accepts connections and never answers.
class silentServer {
public:
    // The first accept is queued before the thread starts, because run() returns at once when an
    // io_context has no work.
    silentServer() {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~silentServer() {
        // The acceptor and the held sockets are used on the io thread, so they are closed there.
        // Closing ends the pending accept with an error, accept() does not queue another, and
        // run() returns for lack of work, which lets the join finish.
        asio::post(ioc_, [this] {
            acceptor_.close();
            held_.clear();
        });
        thread_.join();
    }
    std::string url() {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x";
    }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            // The socket has to be kept: destroying it would close the connection, and the client
            // would see that instead of waiting for its deadline.
            held_.push_back(std::make_unique<tcp::socket>(std::move(s)));
            accept();
        });
    }
    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::vector<std::unique_ptr<tcp::socket>> held_;
    std::thread thread_;
};

TEST(PostJSON, ContextBoundsTheWholeExchange) {
    silentServer silent;
    record got;
    auto ctx = context::withTimeout(context::background(), 200ms);
    auto err = postJSON(ctx, silent.url(), stringMap{}, got);
    ASSERT_TRUE(err);
    // The error text names the method and URL in front, while cause() holds the bare context
    // error, so callers can tell a timeout without parsing the text.
    EXPECT_EQ(err.text(), "Post \"" + silent.url() + "\": context deadline exceeded");
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->text(), "context deadline exceeded");

    auto cancelled = context::withCancel(context::background());
    std::thread canceller([&] {
        // Cancels once the call is under way; a cancel before it starts is just as valid.
        cancelled->waitFor(50ms);
        cancelled->cancel();
    });
    err = postJSON(cancelled, silent.url(), stringMap{}, got);
    // The thread uses `cancelled` by reference, so it must be done before the context is used
    // again or goes out of scope.
    canceller.join();
    EXPECT_EQ(err.text(), "Post \"" + silent.url() + "\": context canceled");

    // The context is already cancelled here, so this covers a call that must fail from the start
    // with the same text.
    err = postJSON(cancelled, silent.url(), stringMap{}, got);
    EXPECT_EQ(err.text(), "Post \"" + silent.url() + "\": context canceled");
}

// Unlike postJSON, get() reports an error only when the exchange itself fails: a 503 comes back as
// a reply with status, reason and body.
TEST(Get, AnyAnswerIsASuccess) {
    cannedServer srv(503, "text/plain", "agent not ready yet");
    auto reply = get(context::withTimeout(context::background(), 20s), srv.url("/api/stats"));
    ASSERT_TRUE(reply) << reply.err().text();
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->reason, "Service Unavailable");
    EXPECT_EQ(reply->body, "agent not ready yet");
    {
        // The lock must be released before the next get(). The handler takes the same mutex, and
        // with a background context the call would wait for it forever.
        std::lock_guard lock(srv.mu_);
        EXPECT_EQ(srv.seenMethod_, "GET");
        EXPECT_EQ(srv.seenTarget_, "/api/stats");
        EXPECT_EQ(srv.seenType_, "");
        EXPECT_EQ(srv.seenBody_, "");
    }
    // The last argument caps the body at 5 bytes. A longer body is cut to "agent" and is not an
    // error.
    auto cut = get(context::background(), srv.url("/"), 5);
    ASSERT_TRUE(cut) << cut.err().text();
    EXPECT_EQ(cut->body, "agent");

    silentServer silent;
    auto late = get(context::withTimeout(context::background(), 100ms), silent.url());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.err().text(), "Get \"" + silent.url() + "\": context deadline exceeded");
}

TEST(PostJSON, UnreachableServer) {
    // A port that was just free: nothing listens there.
    std::string port;
    {
        // The scope closes the acceptor, so the connection is refused while the port number stays
        // known.
        asio::io_context ioc;
        tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = std::to_string(a.local_endpoint().port());
    }
    record got;
    std::string url = "http://127.0.0.1:" + port + "/v1/transfers";
    auto err = postJSON(context::background(), url, stringMap{}, got);
    ASSERT_TRUE(err);
    // What follows "connect: " is the system's own wording, so only the text up to there is
    // compared.
    EXPECT_TRUE(err.text().starts_with("Post \"" + url + "\": dial tcp 127.0.0.1:" + port + ": connect: "))
        << err.text();
}

TEST(PostJSON, MalformedURLs) {
    struct caseT {
        std::string url;
        std::string error;
    };
    // A URL that cannot be parsed gives a `parse` error. The last two parse but cannot be
    // requested, for their scheme or their missing host, so their errors begin with `Post`. Port
    // 99999 is above 65535, and the control character must show up escaped in the message.
    for (const auto& c : std::vector<caseT>{
             {"", "parse \"\": missing protocol scheme"},
             {"127.0.0.1:8088/v1", "parse \"127.0.0.1:8088/v1\": missing protocol scheme"},
             {"http://host:port/x", "parse \"http://host:port/x\": invalid port \":port\" after host"},
             {"http://host:99999/x", "parse \"http://host:99999/x\": invalid port \":99999\" after host"},
             {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
             {"http://a b/x", "parse \"http://a b/x\": invalid character \" \" in host name"},
             {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
             {"ftp://host/x", "Post \"ftp://host/x\": unsupported protocol scheme \"ftp\""},
             {"http:///x", "Post \"http:///x\": http: no Host in request URL"},
         }) {
        SCOPED_TRACE(c.url);
        record got;
        auto err = postJSON(context::background(), c.url, stringMap{}, got);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), c.error);
    }
}

TEST(ParseURL, Parts) {
    struct caseT {
        std::string text;
        std::string scheme, host;
        uint16_t port;
        std::string target, hostHeader;
    };
    for (const auto& c : std::vector<caseT>{
             {"http://coord.example/v1/transfers", "http", "coord.example", 80, "/v1/transfers",
              "coord.example"},
             {"HTTPS://coord.example", "https", "coord.example", 443, "/", "coord.example"},
             {"http://u:p@1.2.3.4:8088?q=1#frag", "http", "1.2.3.4", 8088, "/?q=1", "1.2.3.4:8088"},
             {"http://[::1]:9/a b", "http", "::1", 9, "/a%20b", "[::1]:9"},
             {"http://h:/x", "http", "h", 80, "/x", "h"},
         }) {
        SCOPED_TRACE(c.text);
        auto u = parseURL(c.text);
        ASSERT_TRUE(u) << u.err().text();
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
        EXPECT_EQ(u->hostHeader, c.hostHeader);
    }
}

// A self-signed certificate for the given subject alternative names, as PEM.
struct testCertificate {
    std::string certPEM;
    std::string keyPEM;
};

testCertificate makeCertificate(const std::string& altNames) {
    testCertificate out;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, so a small clock adjustment during the test
    // does no harm.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("moravine test"), -1, -1, 0);
    // Issuer and subject are the same name, which is what lets the certificate serve as its own
    // trust anchor.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    // The extension is built without a configuration database, and the context has to say so
    // before it is used.
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altNames.c_str());
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes after every field and extension is set, because the signature covers them and
    // a later change would break it.
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    out.certPEM.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    len = BIO_get_mem_data(bio, &data);
    out.keyPEM.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// An HTTPS server on 127.0.0.1 that answers every request with 201 and a record.
class tlsServer {
public:
    explicit tlsServer(const testCertificate& cert) : tls_(asio::ssl::context::tls_server) {
        tls_.use_certificate_chain(asio::buffer(cert.certPEM));
        tls_.use_private_key(asio::buffer(cert.keyPEM), asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~tlsServer() {
        // Closing alone does not wake a blocking accept on Linux; shutting the socket down does.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // The accept fails after the shutdown and serve() returns. The acceptor is closed only
        // after the join, so the thread never uses a closed descriptor.
        thread_.join();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    unsigned short port() { return acceptor_.local_endpoint().port(); }

private:
    // Handles one connection at a time with blocking calls.
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
            stream.handshake(asio::ssl::stream_base::server, ec);
            // A client that rejects the certificate breaks off the handshake. HttpsIsVerified does
            // this on purpose, so the server goes on to the next connection instead of stopping.
            if (ec) continue;
            boost::beast::flat_buffer buffer;
            boost::beast::http::request<boost::beast::http::string_body> req;
            boost::beast::http::read(stream, buffer, req, ec);
            if (ec) continue;
            // Content-Length is fixed by hand: the JSON is 27 characters and the newline makes 28.
            // It must be changed along with the body.
            std::string reply =
                "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 28\r\n"
                "Connection: close\r\n\r\n{\"code\":\"123456\",\"size\":77}\n";
            asio::write(stream, asio::buffer(reply), ec);
            stream.shutdown(ec);
        }
    }

    // The acceptor is built from ioc_, so ioc_ has to be declared before it.
    asio::io_context ioc_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_{ioc_};
    std::thread thread_;
};

TEST(PostJSON, HttpsIsVerified) {
    testCertificate cert = makeCertificate("DNS:localhost,IP:127.0.0.1");
    // Same names as `cert` but another key, so when it is the anchor only the trust check can
    // fail, not the name check.
    testCertificate other = makeCertificate("DNS:localhost,IP:127.0.0.1");
    testCertificate elsewhere = makeCertificate("DNS:elsewhere.test");
    tlsServer srv(cert);
    std::string byIP = "https://127.0.0.1:" + std::to_string(srv.port()) + "/v1/transfers";
    std::string byName = "https://localhost:" + std::to_string(srv.port()) + "/v1/transfers";

    record got;
    // No anchor is given, so a self-signed certificate must be refused even though its names
    // match.
    auto err = postJSON(context::background(), byIP, stringMap{}, got);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with("Post \"" + byIP + "\": tls: failed to verify certificate: "))
        << err.text();

    clientOptions trusting{cert.certPEM};
    for (const auto& url : {byIP, byName}) {
        SCOPED_TRACE(url);
        // Cleared so that the record from the first URL cannot satisfy the checks for the second.
        got = {};
        err = postJSON(context::background(), url, stringMap{}, got, trusting);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(got.Code, "123456");
        EXPECT_EQ(got.Size, 77);
    }

    clientOptions wrongAnchor{other.certPEM};
    err = postJSON(context::background(), byIP, stringMap{}, got, wrongAnchor);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("tls: failed to verify certificate"), std::string::npos) << err.text();

    tlsServer misnamed(elsewhere);
    clientOptions trustMisnamed{elsewhere.certPEM};
    err = postJSON(context::background(), "https://127.0.0.1:" + std::to_string(misnamed.port()) + "/x",
                   stringMap{}, got, trustMisnamed);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("tls: failed to verify certificate"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace moravine
