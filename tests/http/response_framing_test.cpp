/*
 * Checks how the end of a response body is marked and how its header block is spelled, by calling
 * the functions directly without a server or socket. Each table row goes through planFraming,
 * which turns status, version, declared length and held bytes into a plan, and then through
 * applyFraming, which makes the header fields agree with that plan. The other tests compare the
 * finished head, Content-Length parsing, chunk heads and dates with exact values.
 */
#include "src/http/response_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moravine::http {
namespace {

namespace bhttp = boost::beast::http;

struct framingCase {
    const char* name;
    responseShape shape;
    bodyFraming framing;
    // Describes the Content-Length field rather than bytes to send: a HEAD reply with a declared
    // 42 has framing none and still the length 42.
    std::optional<uint64_t> length;
    bool closeAfter;
    // The header block after applyFraming, without the status line and the Date field.
    std::vector<std::string> fields;
};

// The defaults stand for an HTTP/1.1 request other than HEAD with nothing declared, so a row names
// only what differs. With final set, held is the whole body and 5 held bytes give the length 5;
// without it more may follow, and 4096 held bytes say nothing about the total.
responseShape shape(int status, bool final, size_t held, bool isHead = false, int version = 11,
                    std::optional<uint64_t> declared = std::nullopt, bool closeAfter = false) {
    responseShape s;
    s.status = status;
    s.isHead = isHead;
    s.version = version;
    s.declared = declared;
    s.final = final;
    s.heldBytes = held;
    s.closeAfter = closeAfter;
    return s;
}

// The handler declared no length unless a case says so; `declared` is then in the header too.
bhttp::fields headerOf(const responseShape& shape) {
    bhttp::fields header;
    header.set(bhttp::field::content_type, "text/plain");
    // No row expects this value to survive: applyFraming has to remove it, or put chunked in its
    // place when the plan is chunked.
    header.set(bhttp::field::transfer_encoding, "gzip");
    if (shape.declared) header.set(bhttp::field::content_length, std::to_string(*shape.declared));
    return header;
}

TEST(responseFraming, PlansTheBodyFramingAndItsFields) {
    const framingCase cases[] = {
        {"short body written whole gets its length",
         shape(200, true, 5),
         bodyFraming::length,
         5,
         false,
         {"Content-Type: text/plain", "Content-Length: 5"}},
        {"empty body written whole",
         shape(200, true, 0),
         bodyFraming::length,
         0,
         false,
         {"Content-Type: text/plain", "Content-Length: 0"}},
        {"declared length is kept",
         shape(200, false, 4096, false, 11, 1000),
         bodyFraming::length,
         1000,
         false,
         {"Content-Type: text/plain", "Content-Length: 1000"}},
        {"long body of unknown length goes chunked",
         shape(200, false, 4096),
         bodyFraming::chunked,
         std::nullopt,
         false,
         {"Content-Type: text/plain", "Transfer-Encoding: chunked"}},
        {"HTTP/1.0 without length ends at close",
         shape(200, false, 0, false, 10),
         bodyFraming::untilClose,
         std::nullopt,
         true,
         {"Content-Type: text/plain", "Connection: close"}},
        {"HEAD has no body",
         shape(200, true, 0, true),
         bodyFraming::none,
         std::nullopt,
         false,
         {"Content-Type: text/plain"}},
        {"HEAD keeps the declared length",
         shape(200, true, 0, true, 11, 42),
         bodyFraming::none,
         42,
         false,
         {"Content-Type: text/plain", "Content-Length: 42"}},
        {"204 has no body",
         shape(204, true, 0),
         bodyFraming::none,
         std::nullopt,
         false,
         {"Content-Type: text/plain"}},
        {"304 has no body",
         shape(304, true, 0),
         bodyFraming::none,
         std::nullopt,
         false,
         {"Content-Type: text/plain"}},
        {"closing connection says so",
         shape(404, true, 9, false, 11, std::nullopt, true),
         bodyFraming::length,
         9,
         true,
         {"Content-Type: text/plain", "Content-Length: 9", "Connection: close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = planFraming(c.shape);
        EXPECT_EQ(plan.framing, c.framing);
        EXPECT_EQ(plan.length, c.length);
        // Not a plain copy of the shape's flag: the HTTP/1.0 row does not ask for a close but must
        // get one, because only the close marks where its body ends.
        EXPECT_EQ(plan.closeAfter, c.closeAfter);

        auto header = headerOf(c.shape);
        // The date is passed in, so the expected text does not depend on the clock.
        applyFraming(header, plan, "Thu, 01 Jan 1970 00:00:00 GMT");
        std::vector<std::string> fields;
        for (const auto& f : header) {
            if (f.name() == bhttp::field::date) continue;
            fields.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
        }
        // Vectors compare element by element, so the order of the fields counts too, with
        // Connection last.
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(header[bhttp::field::date], "Thu, 01 Jan 1970 00:00:00 GMT");
    }
}

TEST(responseFraming, KeepsTheHandlersDate) {
    bhttp::fields header;
    header.set(bhttp::field::date, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The date passed in differs from the one in the header, so the result shows which of them
    // wins.
    applyFraming(header, planFraming(shape(200, true, 0)), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(header[bhttp::field::date], "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(responseFraming, HeadBlockTurnsLineBreaksIntoSpaces) {
    bhttp::fields header;
    // CR and LF each become one space, hence the two spaces after "one" below. Sent as they are,
    // they would end the line and start a second field.
    header.set("X-Note", "one\r\nInjected: yes");
    header.set(bhttp::field::content_length, "0");
    EXPECT_EQ(responseHead(11, 200, header),
              "HTTP/1.1 200 OK\r\nX-Note: one  Injected: yes\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(responseHead(10, 503, {}), "HTTP/1.0 503 Service Unavailable\r\n\r\n");
    // 299 has no standard reason phrase, so one is built from the number.
    EXPECT_EQ(responseHead(11, 299, {}), "HTTP/1.1 299 status code 299\r\n\r\n");
}

TEST(responseFraming, ContentLengthValues) {
    // 18446744073709551615 is 2^64 - 1, the largest uint64_t; one more must be refused and not
    // wrap to 0. Otherwise only digits count: a sign, a trailing blank, a hex prefix or an empty
    // text gives no value.
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"0", 0},
        {"1048576", 1048576},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"12 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseContentLength(text), expected);
    }
}

TEST(responseFraming, ChunkHeadsAndDates) {
    EXPECT_EQ(chunkHead(0), "0\r\n");
    // Sizes are in lower-case hex without leading zeros: 4097 is 4096 + 1, so 1001.
    EXPECT_EQ(chunkHead(4097), "1001\r\n");
    EXPECT_EQ(chunkHead(0xabcdef), "abcdef\r\n");
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace moravine::http
