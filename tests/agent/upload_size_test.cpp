// The size an upload session ends with, as a remote receiver meets it: a one-part file takes
// its size from its part at offset 0 whatever its begin said, an identity file of several
// parts keeps the size it declared, and no part may land past a known size. Each row offers
// a file through one agent, downloads it through a second, and reads what the coordinator
// registered.

#include "tests/agent/agent_fixture.hpp"
#include "tests/support/gzip_bytes.hpp"
#include "tests/support/wire_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t fileSize = 100000;
const std::string sizeText = std::to_string(fileSize);
const std::string pastSize = "upload part ends past the upload size";

// One request of a row: a part carrying [from, to) of the row's bytes at `offset` (sent
// chunked, without a declared length, when `chunked`), or with `finish` the finish route with
// the "wireSize" of all the row's bytes; and the status the agent must answer.
struct step {
    int64_t offset;
    size_t from = 0;
    size_t to = 0;
    int status = 200;
    bool chunked = false;
    bool finish = false;
};

// A part whose body is sent in chunks, so its length is known only at its end.
httpReply chunkedPart(agentProcess& agent, const std::string& code, int64_t offset, std::string_view bytes) {
    rawConnection c(agent.listen());
    if (!c.connected()) return {};
    std::string text = "PUT /api/upload/" + code + "?offset=" + std::to_string(offset) +
                       " HTTP/1.1\r\nHost: " + agent.listen() + "\r\nOrigin: http://" + agent.listen() +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < bytes.size(); at += 4096) {
        std::string_view piece = bytes.substr(at, 4096);
        text += fmt::format("{:x}\r\n", piece.size()) + std::string(piece) + "\r\n";
    }
    text += "0\r\n\r\n";
    return c.sendWhileReading(text, transferLimit);
}

TEST(UploadSizes, ARemoteReceiverGetsWhatTheWebsiteSent) {
    countingCoordinator coordinator;
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    agentProcess sender(relay, {}, coordinator.url());
    agentProcess receiver(relay, {}, coordinator.url());
    ASSERT_TRUE(sender.ready() && receiver.ready());
    const std::string content = randomBytes(fileSize, 41);
    const std::string wire = gzipBytes(compressibleText(fileSize));
    const int64_t n = static_cast<int64_t>(fileSize);
    const int64_t tebibyte = int64_t{1} << 40;

    struct row {
        const char* name;
        std::string begin;  // members after "name" and "size"
        std::vector<step> steps;
        std::string refusal = "";  // empty: the receiver gets the file and the coordinator its digest
        bool gzip = false;         // the row's bytes are `wire`, else `content`
    };
    const std::vector<row> rows = {
        {"one part, wireSize absent", "", {{0, 0, fileSize}}},
        {"one part, wireSize smaller", R"(,"wireSize":10)", {{0, 0, fileSize}}},
        {"one part, wireSize equal", R"(,"wireSize":)" + sizeText, {{0, 0, fileSize}}},
        {"one part, wireSize larger", R"(,"wireSize":200000)", {{0, 0, fileSize}}},
        {"live, wireSize absent", R"(,"live":true)", {{0, 0, fileSize}}},
        {"three parts out of order keep the declared size",
         R"(,"segments":3,"wireSize":)" + sizeText,
         {{60000, 60000, fileSize}, {0, 0, 30000}, {30000, 30000, 60000}}},
        {"a part 1 TiB out is refused, the file still arrives",
         R"(,"wireSize":)" + sizeText,
         {{tebibyte, 0, 10, 400}, {0, 0, fileSize}}},
        {"a part past the declared size of three is refused",
         R"(,"segments":3,"wireSize":)" + sizeText,
         {{0, 0, 40000}, {70000, 40000, fileSize, 400}, {40000, 40000, 70000}, {70000, 70000, fileSize}}},
        {"a part that starts past the size is refused",
         R"(,"segments":2,"wireSize":)" + sizeText,
         {{n + 1, 0, 0, 400}, {0, 0, 50000}, {50000, 50000, fileSize}}},
        {"a live part past the declared size of two is refused",
         R"(,"live":true,"segments":2,"wireSize":)" + sizeText,
         {{0, 0, 50000}, {50000, 50000, fileSize}, {n, 0, 1, 400}}},
        {"a chunked part runs past the declared size",
         R"(,"wireSize":10)",
         {{0, 0, fileSize, 400, true}},
         pastSize},
        {"gzip: a part after the finish is refused",
         R"(,"encoding":"gzip")",
         {{0, 0, wire.size()}, {0, 0, 0, 200, false, true}, {static_cast<int64_t>(wire.size()), 0, 10, 400}},
         "",
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string& bytes = r.gzip ? wire : content;
        const std::string code = sender.begin(R"({"name":"f.bin","size":)" + sizeText + r.begin + "}");
        ASSERT_EQ(code.size(), 6u);
        const bool live = r.begin.find("\"live\"") != std::string::npos;
        auto upload = std::async(std::launch::async, [&] {
            for (const step& s : r.steps) {
                httpReply reply;
                std::string_view piece = std::string_view(bytes).substr(s.from, s.to - s.from);
                if (s.finish) {
                    reply = sender.finish(code, static_cast<int64_t>(bytes.size()));
                } else if (s.chunked) {
                    reply = chunkedPart(sender, code, s.offset, piece);
                } else {
                    reply = sender.part(code, s.offset, piece);
                }
                EXPECT_EQ(reply.status, s.status) << s.offset << " " << reply.body;
                if (s.status == 400 && !s.finish) {
                    EXPECT_EQ(errorText(reply), pastSize);
                }
            }
        });
        // A live part waits for its receiver; a cached upload is offered whole first.
        if (!live) upload.get();
        httpReply got = receiver.call("GET", "/api/download/" + code + "?raw=1");
        if (live) upload.get();

        const transfer registered = coordinator.finalized(code);
        if (!r.refusal.empty()) {
            EXPECT_EQ(got.status, 502);
            EXPECT_EQ(errorText(got), r.refusal);
            EXPECT_EQ(registered.Code, "") << "nothing was registered";
            continue;
        }
        ASSERT_EQ(got.status, 200) << got.body;
        EXPECT_TRUE(got.body == bytes) << got.body.size() << " bytes";
        EXPECT_EQ(registered.Size, static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(registered.SHA256, sha256Hex(bytes));
        const std::string log = receiver.waitForLog("[" + code + "] received ");
        EXPECT_NE(log.find("[" + code + "] received " + std::to_string(bytes.size())), std::string::npos)
            << log;
        const fs::path cache = sender.dataDir() / "uploads" / (code + ".wire");
        if (!live) {
            EXPECT_EQ(fs::file_size(cache), bytes.size()) << "no part grew the cache file past the size";
        }
    }
}

}  // namespace
}  // namespace moravine::testing
