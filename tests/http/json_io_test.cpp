/*
 * Drives writeJSON and decodeJSON through a live server on a loopback port, so the checks apply to
 * what a client receives. The echo server decodes a posted body into a record, drains what the
 * decoder left behind, reports that count in X-Unread and sends the record back. When decoding
 * fails the handler returns at once, so the 400 replies in the table are the ones decodeJSON wrote
 * itself. The record's two conversion functions fix the member names and the order that the
 * expected replies spell out.
 */
#include "src/http/json_io.hpp"
#include "src/http/server.hpp"
#include "tests/support/http_test_client.hpp"

#include <gtest/gtest.h>

#include <future>

namespace moravine::http {
namespace {

using testing::httpReply;
using testing::httpRequest;

struct sample {
    std::string Name;
    int64_t Count = 0;
    std::vector<std::string> Tags;
    bool On = false;
};

void toJSON(json::writer& w, const sample& s) {
    w.beginObject();
    w.member("name", s.Name);
    w.member("count", s.Count);
    w.member("tags", s.Tags);
    w.member("on", s.On);
    w.endObject();
}

// The && chain stops at the first member that get refuses, and the members after it keep their
// values. Absent and null members have to count as success: the cases expect 201 for both.
bool fromJSON(const json::fields& f, sample& s) {
    return f.get("name", s.Name) && f.get("count", s.Count) && f.get("tags", s.Tags) && f.get("on", s.On);
}

// Decodes the body into a sample and echoes it back with status 201; reports how many body
// bytes were left unread behind the value.
class echoServer {
public:
    echoServer()
        : srv_([this](responseWriter& w, request& r) {
              // A header that writeJSON must replace.
              w.header().set("Content-Type", "text/html");
              w.header().insert("Cache-Control", "max-age=60");
              sample s;
              // No case sends this text, so a reply that still holds it shows that null left the
              // member alone.
              s.Name = "untouched";
              if (!decodeJSON(w, r, s)) return;
              std::string rest;
              uint8_t buf[4096];
              // The count is appended before the error is looked at, so bytes delivered together
              // with the final error are still counted.
              for (;;) {
                  auto got = r.body().read(buf);
                  rest.append(reinterpret_cast<char*>(buf), got.count);
                  if (got.err) break;
              }
              w.header().set("X-Unread", std::to_string(rest.size()));
              writeJSON(w, 201, s);
          }) {
        EXPECT_FALSE(srv_.listen("127.0.0.1:0"));
        srv_.start();
    }
    httpReply post(std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return httpRequest(srv_.address(), "POST", "/", body, headers);
    }

private:
    server srv_;
};

TEST(JsonIo, WriteJSONSetsHeadersAndAppendsNewline) {
    server srv([](responseWriter& w, request&) {
        w.header().set("Content-Type", "text/plain");
        w.header().insert("Cache-Control", "public");
        // insert adds a field beside one of the same name, so two Cache-Control fields are present
        // here. The count of 1 below shows that both were replaced.
        w.header().insert("Cache-Control", "max-age=5");
        writeJSON(w, 200, std::map<std::string, std::string>{{"z", "<a&b>\u2028"}, {"a", "1"}});
    });
    ASSERT_FALSE(srv.listen("127.0.0.1:0"));
    srv.start();
    httpReply reply = httpRequest(srv.address(), "GET", "/");
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"a\":\"1\",\"z\":\"\\u003ca\\u0026b\\u003e\\u2028\"}\n");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.headers.count("Cache-Control"), 1u);
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
}

TEST(JsonIo, DecodeJSONAcceptsAndRefuses) {
    echoServer srv;
    const std::string invalid = "{\"error\":\"invalid JSON\"}\n";
    // The opening {"name":" takes 9 characters and the closing "} takes 2, hence the 11: the value
    // ends exactly on the limit.
    std::string nearLimit = "{\"name\":\"" + std::string(maxJSONBodyBytes - 11, 'n') + "\"}";
    ASSERT_EQ(nearLimit.size(), maxJSONBodyBytes);
    // Longer than the limit by those 11 bytes, so the closing quote lies beyond it.
    std::string overLimit = "{\"name\":\"" + std::string(maxJSONBodyBytes, 'n') + "\"}";

    struct caseT {
        const char* name;
        std::string body;
        int status;
        std::string reply;  // empty: only the status is checked
    };
    // An integer has to be written in plain digits: 1e3 is refused although its value is whole.
    // Text behind a complete value does not spoil it, so that case still gets 201.
    std::vector<caseT> cases = {
        {"full record", R"({"name":"a","count":3,"tags":["x","y"],"on":true})", 201,
         "{\"name\":\"a\",\"count\":3,\"tags\":[\"x\",\"y\"],\"on\":true}\n"},
        {"unknown member ignored", R"({"name":"a","extra":{"deep":[1,2]}})", 201,
         "{\"name\":\"a\",\"count\":0,\"tags\":[],\"on\":false}\n"},
        {"names ignore case", R"({"NAME":"b","Count":7})", 201,
         "{\"name\":\"b\",\"count\":7,\"tags\":[],\"on\":false}\n"},
        {"null leaves the field", R"({"name":null,"count":null})", 201,
         "{\"name\":\"untouched\",\"count\":0,\"tags\":[],\"on\":false}\n"},
        {"text after the value", R"({"name":"c"} trailing garbage {{{)", 201, ""},
        {"empty body", "", 400, invalid},
        {"not JSON", "hello", 400, invalid},
        {"truncated", R"({"name":"a")", 400, invalid},
        {"string for number", R"({"count":"3"})", 400, invalid},
        {"fraction for integer", R"({"count":1.5})", 400, invalid},
        {"exponent for integer", R"({"count":1e3})", 400, invalid},
        {"object for list", R"({"tags":{}})", 400, invalid},
        {"number for bool", R"({"on":1})", 400, invalid},
        {"array at top", R"([1,2])", 400, invalid},
        {"value ending at the limit", nearLimit, 201, ""},
        {"value ending past the limit", overLimit, 400, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httpReply reply = srv.post(c.body);
        ASSERT_FALSE(reply.err) << reply.err.text();
        EXPECT_EQ(reply.status, c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply);
        }
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    }
}

TEST(JsonIo, BytesAfterTheValueAreLeftInTheBody) {
    echoServer srv;
    // A body far longer than anything decodeJSON may buffer: most of it stays unread.
    std::string body = R"({"name":"d"})" + std::string(3 << 20, ' ');
    httpReply reply = srv.post(body);
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.status, 201);
    // The size minus X-Unread is what the decoder took from the stream, so this says it took fewer
    // than maxJSONBodyBytes.
    EXPECT_GT(std::stoul(reply.header("X-Unread")), body.size() - maxJSONBodyBytes);
}

TEST(JsonIo, ChunkedBodyDecodes) {
    echoServer srv;
    // The chunk border falls inside the member name: 5 bytes {"nam, then 8 bytes e":"e"} with a
    // newline, then the empty chunk that ends the body.
    httpReply reply =
        srv.post("5\r\n{\"nam\r\n8\r\ne\":\"e\"}\n\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}});
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "{\"name\":\"e\",\"count\":0,\"tags\":[],\"on\":false}\n");
}

}  // namespace
}  // namespace moravine::http
