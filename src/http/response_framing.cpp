/*
 * Decides how a response body is delimited and renders the head as text. planFraming makes the
 * choice from the response's shape, applyFraming writes that choice into the header fields, and
 * responseHead serializes them, so they have to run in that order. chunkHead supplies the size
 * line for each chunk when the plan is chunked.
 */
#include "src/http/response_framing.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstdio>

namespace moravine::http {

namespace bhttp = boost::beast::http;

namespace {

std::string reasonPhrase(int status) {
    auto known = bhttp::int_to_status(static_cast<unsigned>(status));
    if (known == bhttp::status::unknown) return "status code " + std::to_string(status);
    return std::string(bhttp::obsolete_reason(known));
}

void appendFieldValue(std::string& out, std::string_view value) {
    // A line break inside a name or value would end the field early and start another, so it
    // becomes a space.
    for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

}  // namespace

bool bodyAllowed(int status) {
    return status >= 200 && status != 204 && status != 304;
}

std::optional<uint64_t> parseContentLength(std::string_view text) {
    uint64_t v = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits: "12 " and "12, 12" fail, as does a number beyond 64 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

framingPlan planFraming(const responseShape& shape) {
    framingPlan plan;
    plan.closeAfter = shape.closeAfter;
    plan.length = shape.declared;
    bool bodyless = shape.isHead || !bodyAllowed(shape.status);
    // HEAD is left out because its body bytes were dropped, not held: a filled-in length would say
    // 0 where GET has a body.
    if (!bodyless && !plan.length && shape.final) {
        // The whole body is held back: it goes out with its length.
        plan.length = shape.heldBytes;
        plan.fillLength = true;
    }
    if (bodyless) {
        plan.framing = bodyFraming::none;
    } else if (plan.length) {
        plan.framing = bodyFraming::length;
    } else if (shape.version >= 11) {
        plan.framing = bodyFraming::chunked;
    } else {
        // HTTP/1.0 has no chunked coding, so without a length only closing the connection can mark
        // the end of the body.
        plan.framing = bodyFraming::untilClose;
        plan.closeAfter = true;
    }
    return plan;
}

void applyFraming(bhttp::fields& header, const framingPlan& plan, std::string_view date) {
    // The plan alone decides the transfer coding; a value set by the handler would contradict the
    // bytes sent.
    header.erase(bhttp::field::transfer_encoding);
    if (plan.fillLength) header.set(bhttp::field::content_length, std::to_string(*plan.length));
    if (plan.framing == bodyFraming::chunked) header.set(bhttp::field::transfer_encoding, "chunked");
    if (plan.closeAfter) header.set(bhttp::field::connection, "close");
    if (header.find(bhttp::field::date) == header.end()) header.set(bhttp::field::date, date);
}

std::string responseHead(int version, int status, const bhttp::fields& header) {
    std::string head = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(status);
    head += ' ';
    head += reasonPhrase(status);
    head += "\r\n";
    for (const auto& f : header) {
        appendFieldValue(head, f.name_string());
        head += ": ";
        appendFieldValue(head, f.value());
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

std::string chunkHead(size_t size) {
    // A 64-bit size takes at most 16 hex digits, which with CR, LF and the terminator makes 19
    // bytes. 4096 gives "1000\r\n".
    char out[24];
    int len = std::snprintf(out, sizeof out, "%zx\r\n", size);
    return std::string(out, static_cast<size_t>(len));
}

std::string httpDate(std::time_t when) {
    std::tm tm{};
    // gmtime_r fills a local struct, so request threads share no buffer. The fixed name tables
    // keep the text English whatever the locale.
    gmtime_r(&when, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

}  // namespace moravine::http
