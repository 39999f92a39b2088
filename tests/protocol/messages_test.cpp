/*
 * Pins the JSON text of the request, response and completion messages, whose exact length also
 * decides the frame prefixes. The tests encode messages and compare the text, then decode
 * hand-written JSON to see which deviations are accepted. Decoding is lenient about the case of
 * names and about unknown members, but strict about value types.
 */
#include "src/protocol/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace moravine::wire {
namespace {

const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(WireMessages, ProtocolId) {
    EXPECT_EQ(protocolId, "/moravine/file/1.4.0");
}

TEST(WireMessages, OmitMembersAtTheirZeroValues) {
    struct {
        std::string name;
        std::string encoded;
        std::string expected;
    } cases[] = {
        {"request without code", json::encode(streamRequest{"cap", ""}), R"({"capability":"cap"})"},
        {"request with code", json::encode(streamRequest{"cap", "012345"}),
         R"({"capability":"cap","code":"012345"})"},
        {"empty request keeps capability", json::encode(streamRequest{}), R"({"capability":""})"},
        {"refusal", json::encode(streamResponse{.OK = false, .Error = "invalid transfer permission"}),
         R"({"ok":false,"error":"invalid transfer permission"})"},
        {"empty response keeps ok", json::encode(streamResponse{}), R"({"ok":false})"},
        {"empty file", json::encode(streamResponse{.OK = true, .Name = "empty.txt", .SHA256 = digest}),
         R"({"ok":true,"name":"empty.txt","sha256":")" + digest + R"("})"},
        {"every member, in order",
         json::encode(streamResponse{true, "e", "a&b.tar.gz", 10, digest, "gzip", 20, true}),
         R"({"ok":true,"error":"e","name":"a\u0026b.tar.gz","size":10,"sha256":")" + digest +
             R"(","encoding":"gzip","originalSize":20,"streaming":true})"},
        {"completion", json::encode(streamComplete{digest}), R"({"sha256":")" + digest + R"("})"},
        {"empty completion keeps sha256", json::encode(streamComplete{}), R"({"sha256":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encoded, c.expected);
    }
}

TEST(WireMessages, KnownSizes) {
    // The error text has 27 characters and the JSON around it 23. Below, 64 of digest and 13
    // around it make 77.
    EXPECT_EQ(json::encode(streamResponse{.OK = false, .Error = "invalid transfer permission"}).size(), 50u);
    EXPECT_EQ(json::encode(streamComplete{digest}).size(), 77u);
}

TEST(WireMessages, ReadMembersIgnoringCase) {
    streamRequest request;
    ASSERT_FALSE(json::decode(R"({"Capability":"c","Code":"123456"})", request));
    EXPECT_EQ(request.Capability, "c");
    EXPECT_EQ(request.Code, "123456");

    streamResponse response;
    // The member x is unknown and holds an array, which has to be skipped without an error.
    auto err = json::decode(
        R"({"OK":true,"NAME":"n","Size":3,"sha256":"d","Encoding":"gzip","originalsize":9,"STREAMING":true,"x":[1]})",
        response);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(response.OK);
    EXPECT_EQ(response.Name, "n");
    EXPECT_EQ(response.Size, 3);
    EXPECT_EQ(response.SHA256, "d");
    EXPECT_EQ(response.Encoding, "gzip");
    EXPECT_EQ(response.OriginalSize, 9);
    EXPECT_TRUE(response.Streaming);
    EXPECT_TRUE(response.Error.empty());
}

TEST(WireMessages, RoundTripAndMissingMembersStayZero) {
    streamResponse full{true, "", "file.bin", 1 << 30, digest, "identity", 1 << 30, false};
    streamResponse back;
    ASSERT_FALSE(json::decode(json::encode(full), back));
    // Comparing encodings covers the members in one step. The empty Error and the false Streaming
    // are absent from the text, so they must come back from the defaults.
    EXPECT_EQ(json::encode(back), json::encode(full));

    streamResponse sparse;
    ASSERT_FALSE(json::decode(R"({"ok":true})", sparse));
    EXPECT_TRUE(sparse.OK);
    EXPECT_EQ(sparse.Size, 0);
    EXPECT_FALSE(sparse.Streaming);
    EXPECT_TRUE(sparse.Name.empty());
}

TEST(WireMessages, WrongTypesFail) {
    streamResponse response;
    // Values are not converted: a quoted true, a quoted number, a fraction for a size or a 1 for a
    // flag is an error.
    for (std::string input : {R"({"ok":"true"})", R"({"size":"1"})", R"({"size":1.5})", R"({"streaming":1})",
                              R"({"name":false})"}) {
        SCOPED_TRACE(input);
        EXPECT_TRUE(json::decode(input, response));
    }
    streamRequest request;
    EXPECT_TRUE(json::decode(R"({"capability":["c"]})", request));
    streamComplete complete;
    // The name matches sha256 in spite of its case, so the number fails as a wrong type. An
    // unknown name would have been skipped and the decode would have succeeded.
    EXPECT_TRUE(json::decode(R"({"SHA256":5})", complete));
}

}  // namespace
}  // namespace moravine::wire
