/*
 * Sends one HTTP/1.1 request per connection and hands the reply to a callback while the connection
 * is still open. post and get split the URL with parseURL, then build an exchange, whose run
 * resolves, connects, does the TLS handshake for https and calls talk, which writes the request,
 * reads the reply header and passes the body on through a bodyReader. Each network step starts an
 * asynchronous operation and drives the private io_context in wait until its handler sets a flag.
 * Failures of these steps go through fail, which adds the request's name; the callback's own error
 * comes back unchanged.
 */
#include "src/http/client.hpp"

#include "src/util/quote.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <charconv>
#include <optional>

namespace moravine::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// "Post", "Get": how a failed request names itself.
std::string operationName(bhttp::verb method) {
    // Only the letters after the first are lowered, so "POST" becomes "Post", the same word post
    // hands to parseURL; errors from both sources then start alike.
    std::string name(bhttp::to_string(method));
    for (size_t i = 1; i < name.size(); ++i) {
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    return name;
}

// Escapes the bytes a request-target may not carry as they are.
std::string escapeTarget(std::string_view raw) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        // The percent sign is not in this set, so a target that is already escaped keeps its form:
        // "a%20b" stays, while "a b" becomes "a%20b". Bytes from 0x7f up are escaped singly, so a
        // two-byte UTF-8 character gives two escapes.
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

// Cuts the text from the left. With the scheme "HTTP" and the remainder "u@h:8080/a b?q#f", the
// result has scheme "http", host "h", port 8080, hostHeader "h:8080" and target "/a%20b?q"; the
// user part and the fragment are dropped.
result<url> parseURL(std::string_view text, std::string_view operation) {
    std::string quoted = quoteText(text);
    auto parseError = [&](std::string_view why) {
        return error("parse " + quoted + ": " + std::string(why));
    };
    for (unsigned char c : text) {
        if (isControl(c)) return parseError("net/url: invalid control character in URL");
    }
    size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return parseError("missing protocol scheme");
    url u;
    for (char c : text.substr(0, sep)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return parseError("first path segment in URL cannot contain colon");
        }
        u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    std::string_view rest = text.substr(sep + 3);
    // The authority ends at the first of these three, so an '@' or ':' later in the path or query
    // is not taken for the end of a user part or the start of a port.
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd == std::string_view::npos ? rest.size() : authorityEnd);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled first because an IPv6 literal has colons of its own: only what follows
    // the ']' can be a port. Without brackets the last colon splits host from port.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return parseError("missing ']' in host");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return parseError("invalid port " + quoteText(after) + " after host");
            port = after.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    for (char c : host) {
        // "a:b:80" leaves the host "a:b", whose colon is refused here, so an IPv6 literal passes
        // only in brackets. Inside this loop the authority cannot be empty, which front() relies
        // on.
        if (c == ' ' || c == '%' || c == '[' || c == ']' || (c == ':' && authority.front() != '[')) {
            return parseError("invalid character " + quoteText(std::string(1, c)) + " in host name");
        }
    }
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first non-digit and reports overflow, so these tests together
        // refuse "80x", a number too big for unsigned, and 65536. The range must be checked before
        // the value is narrowed to 16 bits.
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
            return parseError("invalid port " + quoteText(":" + std::string(port)) + " after host");
        }
        u.port = static_cast<uint16_t>(value);
    }
    std::string post = std::string(operation) + " " + quoted + ": ";
    if (u.scheme != "http" && u.scheme != "https") {
        return error(post + "unsupported protocol scheme " + quoteText(u.scheme));
    }
    if (host.empty()) return error(post + "http: no Host in request URL");
    u.host = std::string(host);
    if (port.empty()) u.port = u.scheme == "https" ? 443 : 80;
    // Taken from the authority, not from host, so that IPv6 brackets and a written port survive. A
    // lone trailing colon, as in "h:", is cut off below.
    u.hostHeader = std::string(authority);
    if (port.empty() && u.hostHeader.back() == ':') u.hostHeader.pop_back();
    std::string_view pathAndQuery = rest.substr(0, rest.find('#'));
    u.target = escapeTarget(pathAndQuery);
    // A request-target of this form must begin with a slash: an empty one becomes "/", and "?q"
    // becomes "/?q".
    if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
    return u;
}

namespace {

// The system's trusted roots, loaded on the first secure request and shared by every later
// one: reading them costs tens of milliseconds, too much for each request.
struct systemTrust {
    ssl::context context{ssl::context::tls_client};
    // Kept with the context, so a failed load is reported by each secure request that uses these
    // roots; the load is not tried again.
    boost::system::error_code loadError;
};

// The local static is initialised once even when several threads arrive together. The object is
// never deleted, so a request still running while the process exits does not find it destroyed.
const systemTrust& systemTrustStore() {
    static const systemTrust* store = [] {
        auto* s = new systemTrust;
        s->context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        s->context.set_default_verify_paths(s->loadError);
        s->context.set_verify_mode(ssl::verify_peer);
        return s;
    }();
    return *store;
}

// One request and its reply on a private io_context, run on the caller's thread. The
// context's end posts a close of the socket, which fails whatever operation is pending.
// Nothing here crosses threads, so there is no bridge to wait on: the caller's own thread
// runs each operation, and a process without a network thread (the desktop launcher's
// probes) needs none.
class exchange {
public:
    exchange(const contextPtr& ctx, bhttp::verb method, std::string_view rawURL)
        : ctx_(ctx), method_(method), prefix_(operationName(method) + " " + quoteText(rawURL)) {}

    // Returns once onReply has returned or a step has failed. The handlers write to locals of this
    // function, so every started operation must be waited for before the function goes on or
    // returns.
    error run(const url& u, std::string_view contentType, std::string body, const replyReader& onReply,
              const clientOptions& options) {
        if (ctx_->isDone()) return fail(ctx_->err());
        // The callback only posts, so the close itself runs inside wait, on the thread that drives
        // the socket, whichever thread ends the context.
        cancel_ = ctx_->onDone([this] {
            asio::post(ioc_, [this] {
                boost::system::error_code ignored;
                socket_.close(ignored);
            });
        });

        tcp::resolver resolver(ioc_);
        tcp::resolver::results_type endpoints;
        boost::system::error_code ec;
        bool done = false;
        resolver.async_resolve(u.host, std::to_string(u.port),
                               [&](boost::system::error_code e, tcp::resolver::results_type found) {
                                   ec = e;
                                   endpoints = std::move(found);
                                   done = true;
                               });
        // A cancelled context cannot close a resolver; cancel it explicitly.
        auto stopResolve = ctx_->onDone([&] { asio::post(ioc_, [&] { resolver.cancel(); }); });
        wait(done);
        // The callback refers to the local resolver and is of no use after the lookup, so it is
        // unregistered here; cancel_ covers the steps that follow.
        stopResolve.reset();
        if (ec) return fail(error("dial tcp: lookup " + u.host + ": " + ec.message()));

        tcp::endpoint connected;
        done = false;
        // Tries the resolved endpoints in turn and stops at the first that accepts.
        asio::async_connect(socket_, endpoints, [&](boost::system::error_code e, const tcp::endpoint& ep) {
            ec = e;
            connected = ep;
            done = true;
        });
        wait(done);
        if (ec) {
            std::string where = u.host + ":" + std::to_string(u.port);
            if (!endpoints.empty()) {
                // The message shows the first resolved address, with IPv6 in brackets so that its
                // colons stay apart from the port. The host name serves only when there is no
                // endpoint to show.
                auto ep = endpoints.begin()->endpoint();
                where =
                    (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) +
                    ":" + std::to_string(ep.port());
            }
            return fail(error("dial tcp " + where + ": connect: " + ec.message()));
        }

        if (u.scheme == "https") {
            // Declared ahead of the TLS stream so that it outlives it; stays empty when the
            // system's roots are used.
            std::optional<ssl::context> ownContext;
            ssl::context* tlsContext = nullptr;
            if (options.trustedCertificatesPEM.empty()) {
                const systemTrust& trust = systemTrustStore();
                if (trust.loadError) return fail(error("tls: " + trust.loadError.message()));
                // The stream's constructor wants a non-const context; the shared one is not
                // modified here.
                tlsContext = const_cast<ssl::context*>(&trust.context);
            } else {
                ownContext.emplace(ssl::context::tls_client);
                ownContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                        ssl::context::no_tlsv1_1);
                ownContext->add_certificate_authority(asio::buffer(options.trustedCertificatesPEM), ec);
                if (ec) return fail(error("tls: " + ec.message()));
                ownContext->set_verify_mode(ssl::verify_peer);
                tlsContext = &*ownContext;
            }
            // An SSL_CTX is safe to share between threads once set up; each request makes its
            // own SSL object from it.
            ssl::stream<tcp::socket&> tls(socket_, *tlsContext);
            // The stream holds socket_ by reference, so the close posted on cancellation also ends
            // a pending handshake, write or read over TLS.
            SSL* native = tls.native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(native);
            // Parsing picks the branch: what is not an IP address is treated as a DNS name. An
            // address gets no server name, since that extension carries DNS names only, and is
            // matched against the certificate's IP entries. Both settings must precede the
            // handshake, which applies them.
            boost::system::error_code notIP;
            asio::ip::make_address(u.host, notIP);
            if (notIP) {
                // Server Name Indication, and the name the certificate must carry.
                SSL_set_tlsext_host_name(native, u.host.c_str());
                // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com"
                // cannot.
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), u.host.size());
            } else {
                X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
            }
            done = false;
            tls.async_handshake(ssl::stream_base::client, [&](boost::system::error_code e) {
                ec = e;
                done = true;
            });
            wait(done);
            if (ec) {
                // The verification result tells why a certificate was refused, where ec reports
                // only a failed handshake. X509_V_OK means that the handshake failed for some
                // other reason, so ec is used.
                long verify = SSL_get_verify_result(native);
                if (verify != X509_V_OK && !ctx_->isDone()) {
                    return fail(error(std::string("tls: failed to verify certificate: ") +
                                      X509_verify_cert_error_string(verify)));
                }
                return fail(error("tls: " + ec.message()));
            }
            return talk(tls, u, contentType, std::move(body), onReply);
        }
        return talk(socket_, u, contentType, std::move(body), onReply);
    }

private:
    // Once the context has ended, its error replaces the cause, because the closed socket would
    // otherwise show up as a mere aborted operation. The prefix makes the result read like Post
    // "URL": cause.
    error fail(error cause) {
        if (ctx_->isDone()) cause = ctx_->err();
        return cause.wrap(prefix_);
    }

    // run_one returns 0 when the io_context has stopped for lack of work, which can happen between
    // two steps; it then runs nothing more until restarted. The caller must have started the
    // operation that sets `done`, or this loop does not end.
    void wait(const bool& done) {
        while (!done) {
            if (ioc_.run_one() == 0) ioc_.restart();
        }
    }

    // A 2xx reply's body as a blocking reader: each read runs the io_context until the
    // parser has put some body bytes into the caller's buffer.
    template <class Stream>
    class bodyReader final : public byteReader {
    public:
        bodyReader(exchange& x, Stream& stream, bhttp::response_parser<bhttp::buffer_body>& parser)
            : x_(x), stream_(stream), parser_(parser) {}

        // Lets the parser write straight into the caller's buffer. Bytes and an error can come
        // back together, so callers must use the count before looking at the error. An empty
        // buffer returns at once, as no progress could be made with it.
        ioResult read(std::span<uint8_t> buffer) override {
            if (buffer.empty()) return {};
            for (;;) {
                if (parser_.is_done()) return {0, endOfData()};
                auto& body = parser_.get().body();
                body.data = buffer.data();
                body.size = buffer.size();
                body.more = true;
                boost::system::error_code ec;
                bool done = false;
                bhttp::async_read_some(stream_, x_.buffer_, parser_,
                                       [&](boost::system::error_code e, size_t) {
                                           ec = e;
                                           done = true;
                                       });
                x_.wait(done);
                // The parser lowers size by what it stored: with a buffer of 4096 and 1096 left,
                // 3000 bytes arrived. The pointer is then cleared so that the parser keeps no hold
                // on the caller's memory.
                size_t got = buffer.size() - parser_.get().body().size;
                parser_.get().body().data = nullptr;
                // This code only says that the buffer is full, which is a normal result here.
                if (ec == bhttp::error::need_buffer) ec = {};
                if (ec) {
                    if (x_.ctx_->isDone()) return {got, x_.ctx_->err()};
                    if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
                        ec == ssl::error::stream_truncated) {
                        return {got, unexpectedEnd()};
                    }
                    return {got, error::fromCode(ec)};
                }
                // A step may consume nothing but framing, such as a chunk header; the loop then
                // reads again instead of returning zero bytes without an error.
                if (got > 0) return {got, {}};
            }
        }

    private:
        exchange& x_;
        Stream& stream_;
        bhttp::response_parser<bhttp::buffer_body>& parser_;
    };

    template <class Stream>
    error talk(Stream& stream, const url& u, std::string_view contentType, std::string body,
               const replyReader& onReply) {
        bhttp::request<bhttp::string_body> req{method_, u.target, 11};
        req.set(bhttp::field::host, u.hostHeader);
        req.set(bhttp::field::user_agent, "moravine");
        if (!contentType.empty()) req.set(bhttp::field::content_type, contentType);
        req.body() = std::move(body);
        // Derives the framing from the body, so the body must be in place first: a POST of 5 bytes
        // gets Content-Length: 5.
        req.prepare_payload();

        boost::system::error_code ec;
        bool done = false;
        bhttp::async_write(stream, req, [&](boost::system::error_code e, size_t) {
            ec = e;
            done = true;
        });
        wait(done);
        if (ec) return fail(error::fromCode(ec));

        std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
        for (;;) {
            // A parser handles a single message, so each header gets a new one. buffer_ is kept
            // across rounds because it may already hold the start of the next reply.
            parser.emplace();
            // Lifts Beast's default cap on body size; how much is read is up to onReply.
            parser->body_limit(boost::none);
            parser->header_limit(1 << 20);
            done = false;
            bhttp::async_read_header(stream, buffer_, *parser, [&](boost::system::error_code e, size_t) {
                ec = e;
                done = true;
            });
            wait(done);
            if (ec) {
                if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
                    return fail(error("EOF"));
                }
                return fail(error::fromCode(ec));
            }
            // Interim replies (100 Continue and the like) precede the real one.
            unsigned status = parser->get().result_int();
            // 101 is below 200 but is a final answer, with no further reply to wait for, so it
            // leaves the loop too.
            if (status < 100 || status >= 200 || status == 101) break;
        }

        // The reader refers to this parser and stream, so onReply must not keep it. It may stop
        // before the end of the body: the connection serves no second request.
        bodyReader<Stream> reply(*this, stream, *parser);
        return onReply(static_cast<int>(parser->get().result_int()), parser->get().reason(), reply);
    }

    contextPtr ctx_;
    bhttp::verb method_;
    std::string prefix_;
    asio::io_context ioc_{1};
    tcp::socket socket_{ioc_};
    // The cap leaves 64 KiB beyond the 1 MiB header limit, so the parser's limit is met first.
    // Body bytes that arrive along with the header wait here for bodyReader.
    boost::beast::flat_buffer buffer_{(size_t{1} << 20) + 65536};
    // Last: unregistered first, before the socket and the io_context go away.
    context::registration cancel_;
};

}  // namespace

error post(const contextPtr& ctx, std::string_view rawURL, std::string_view contentType, std::string body,
           const replyReader& onReply, const clientOptions& options) {
    // Parsing comes before the exchange is built, so a bad URL causes no lookup or connection. A
    // null ctx is replaced by the background context.
    auto parsed = parseURL(rawURL, "Post");
    if (!parsed) return parsed.err();
    exchange x(ctx ? ctx : context::background(), bhttp::verb::post, rawURL);
    return x.run(*parsed, contentType, std::move(body), onReply, options);
}

// Reads at most `limit` bytes of a body; read errors end it quietly.
std::string readUpTo(byteReader& body, size_t limit) {
    std::string text;
    std::vector<uint8_t> chunk(64 * 1024);
    while (text.size() < limit) {
        // Never asks for more than is still allowed: with a limit of 100000 and a first read that
        // fills the chunk, the requests are 65536 and then 34464 bytes.
        size_t want = std::min(chunk.size(), limit - text.size());
        auto r = body.read(std::span<uint8_t>(chunk.data(), want));
        // Appended before the error is checked, since the last bytes may arrive together with it.
        text.append(reinterpret_cast<const char*>(chunk.data()), r.count);
        if (r.err) break;
    }
    return text;
}

result<getReply> get(const contextPtr& ctx, std::string_view rawURL, size_t maxBodyBytes,
                     const clientOptions& options) {
    auto parsed = parseURL(rawURL, "Get");
    if (!parsed) return parsed.err();
    exchange x(ctx ? ctx : context::background(), bhttp::verb::get, rawURL);
    getReply out;
    // The callback copies what it needs, because reason and reply refer to a parser that is gone
    // when run returns. It reports no error itself, so a body cut short still counts as success
    // and err covers only failures up to the reply's header.
    auto err = x.run(
        *parsed, "", "",
        [&](int status, std::string_view reason, byteReader& reply) -> error {
            out.status = status;
            out.reason = std::string(reason);
            out.body = readUpTo(reply, maxBodyBytes);
            return {};
        },
        options);
    if (err) return err;
    return out;
}

}  // namespace moravine::http
