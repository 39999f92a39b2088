// Selection archives through the agent as the website builds them: begin, entries, finish,
// with a remote receiver in the test process that connected right after the begin and reads
// the tar stream (plain or gzip) while it grows; what it got untars with the system's tools
// into exactly the files sent. Also the refusals that leave an archive usable and the
// failures that end it.

#include "src/files/sha256_hasher.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tests/support/http_test_client.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <future>
#include <string>
#include <vector>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

// The relay is declared first so that it outlives the agent, which is destroyed before it. When
// the relay does not come up, `agent` stays null, so a test must check ready() before it
// dereferences it.
struct archiveSetup {
    relayProcess relay;
    std::unique_ptr<agentProcess> agent;
    archiveSetup() {
        if (relay.ready()) agent = std::make_unique<agentProcess>(relay);
    }
    bool ready() const { return agent && agent->ready(); }
};

// `id` names the archive in the entry and finish routes, while `code` is what a receiver claims
// and fetches with. All three are empty after a failed begin, so tests stop on an empty `id`.
struct begun {
    std::string id;
    std::string name;
    std::string code;
};

// Percent-escapes a query value byte by byte.
std::string queryEscape(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned so that a byte from 0x80 up is a valid argument to isalnum and a valid
    // index below; a negative char would be neither.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            // The high half comes first: 0xC3 gives hex[12] and hex[3], so "%C3".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

begun beginArchive(agentProcess& agent, const std::string& json) {
    httpReply r = agent.call("POST", "/api/archive", json, {{"Content-Type", "application/json"}});
    if (r.status != 201) {
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the empty result tells the caller to stop.
        ADD_FAILURE() << "begin: " << r.status << " " << r.body << r.err.text();
        return {};
    }
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_TRUE(v.at("ok").as_bool());
    return {std::string(v.at("id").as_string()), std::string(v.at("name").as_string()),
            std::string(v.at("code").as_string())};
}

// `modified` is a count of milliseconds since 1970 in decimal digits. It goes into the query
// unescaped, and is left out when empty.
httpReply addEntry(agentProcess& agent, const std::string& id, const std::string& path,
                   std::string_view bytes, const std::string& modified = "") {
    std::string target = "/api/archive/" + id + "/entry?path=" + queryEscape(path);
    if (!modified.empty()) target += "&modified=" + modified;
    return agent.call("PUT", target, bytes);
}

httpReply finishArchive(agentProcess& agent, const std::string& id) {
    return agent.call("POST", "/api/archive/" + id + "/finish");
}

struct sentFile {
    std::string path;
    std::string bytes;
};

// Each file covers a different shape: a small one, one of 4198401 bytes, an empty one that adds no
// data, a path longer than the 100 bytes of a tar header's name field and with non-ASCII names,
// and a second file in a folder already used.
std::vector<sentFile> selection() {
    return {
        {"docs/readme.txt", "the selection's first file\n"},
        {"big.bin", randomBytes(4194304 + 4097, 11)},  // more than one copy buffer
        {"empty.txt", ""},
        {"photos/" + std::string(60, 'e') + "/été à la plage/" + std::string(80, 'z') + "/写真 №1.jpg",
         randomBytes(70000, 12)},
        {"docs/notes.md", std::string(300000, 'n')},
    };
}

// Unpacks `wire` (gzip first when `compressed`) into a fresh folder with GNU tar; checks
// that it holds exactly `files`, listed in the order they were sent.
void expectUntarsTo(const std::string& wire, bool compressed, const std::vector<sentFile>& files) {
    scratchDir dir;
    writeFile(dir.path() / "wire", wire);
    fs::create_directory(dir.path() / "out");
    const std::string unpack = compressed ? "gzip -dc wire | tar -xf - -C out && gzip -dc wire | tar -tf -"
                                          : "tar -xf wire -C out && tar -tf wire";
    // The first tar unpacks and the second prints the entry names to stdout. The `&&` skips the
    // listing when unpacking fails, so the exit code stands for both.
    processResult r = runProcess({"sh", "-c", "cd '" + dir.path().string() + "' && " + unpack});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string expectedListing;
    for (const auto& f : files) {
        expectedListing += f.path + "\n";
        EXPECT_EQ(readFile(dir.path() / "out" / f.path), f.bytes) << f.path;
    }
    // An exact match also shows that the archive has no entries for folders; tar creates the
    // parents of each file itself.
    EXPECT_EQ(r.out, expectedListing);
    // Only regular files count, since the parent folders tar made are in the tree too.
    size_t found = 0;
    for (auto it = fs::recursive_directory_iterator(dir.path() / "out");
         it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) ++found;
    EXPECT_EQ(found, files.size());
}

std::string sha256Hex(const std::string& bytes) {
    sha256Hasher h;
    h.update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    return h.currentHexDigest();
}

struct archiveCase {
    bool compress;
    bool live;
};

// Holds no state: each case builds its own relay and agent, so the cases cannot affect each other.
class ArchiveStreams : public ::testing::TestWithParam<archiveCase> {};

// Takes one archive from begin to finish while a receiver reads it. The claim comes before any
// entry is sent, so the record can hold only what the begin declared, and the bytes fetched are
// then checked against the finish reply, the digest and the files themselves.
TEST_P(ArchiveStreams, ReceiverGetsTheWholeStreamAsItGrows) {
    const archiveCase c = GetParam();
    archiveSetup s;
    ASSERT_TRUE(s.ready());
    const auto files = selection();
    // The declared size is the sum of the file contents, without tar headers, padding or
    // compression: 27 + 4198401 + 0 + 70000 + 300000 = 4568428.
    int64_t selected = 0;
    for (const auto& f : files) selected += static_cast<int64_t>(f.bytes.size());
    // The name is sent with outer spaces and a folder to show that both are dropped: "
    // trip/Holiday " becomes "Holiday.tar". It ends in ".tar" for gzip too, as the record's
    // Encoding tells the two apart.
    begun a = beginArchive(*s.agent, "{\"name\":\" trip/Holiday \",\"size\":" + std::to_string(selected) +
                                         ",\"compress\":" + (c.compress ? "true" : "false") +
                                         ",\"live\":" + (c.live ? "true" : "false") + "}");
    ASSERT_FALSE(a.id.empty());
    EXPECT_EQ(a.id.size(), 32u);
    EXPECT_EQ(a.name, "Holiday.tar");
    EXPECT_EQ(a.code.size(), 6u);

    transfer record = claimCode(s.relay.coordinator(), a.code);
    EXPECT_EQ(record.Name, "Holiday.tar");
    EXPECT_EQ(record.Encoding, c.compress ? "gzip" : "identity");
    EXPECT_EQ(record.OriginalSize, selected);
    scratchDir dir;
    testReceiver receiver(dir.path() / "r.key");

    // Declared after the receiver, the record and the setup, because the future of a std::async
    // task waits for it when destroyed. If an ASSERT leaves the test early, the fetch thread
    // therefore ends before the objects it refers to are gone.
    std::future<streamOutcome> fetched;
    if (c.live) {
        // A live entry waits for its receiver: the first one is sent before anyone reads.
        auto first = std::async(std::launch::async,
                                [&] { return addEntry(*s.agent, a.id, files[0].path, files[0].bytes); });
        // Here a timeout is the expected result: the request must still be waiting after 300 ms.
        EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "a live entry completed without a receiver";
        ASSERT_TRUE(receiver.connect(record));
        // The fetch has to start before first.get(), which would otherwise wait for an entry that
        // nobody is reading.
        fetched = std::async(std::launch::async, [&] { return receiver.fetch(record.Capability, a.code); });
        httpReply r = first.get();
        ASSERT_EQ(r.status, 200) << r.body;
    } else {
        ASSERT_TRUE(receiver.connect(record));
        fetched = std::async(std::launch::async, [&] { return receiver.fetch(record.Capability, a.code); });
        httpReply r = addEntry(*s.agent, a.id, files[0].path, files[0].bytes, "1700000000499");
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // Each reply is awaited before the next entry goes out, which fixes the order that the tar
    // listing is compared with.
    for (size_t i = 1; i < files.size(); ++i) {
        httpReply r = addEntry(*s.agent, a.id, files[i].path, files[i].bytes);
        ASSERT_EQ(r.status, 200) << files[i].path << ": " << r.body;
        // `received` counts the file's own bytes, so it is 0 for empty.txt although its tar header
        // takes space on the wire.
        EXPECT_EQ(boost::json::parse(r.body).at("received").as_int64(),
                  static_cast<int64_t>(files[i].bytes.size()));
    }
    httpReply done = finishArchive(*s.agent, a.id);
    ASSERT_EQ(done.status, 201) << done.body;
    auto finished = boost::json::parse(done.body).as_object();
    EXPECT_EQ(finished.at("code").as_string(), a.code);
    EXPECT_EQ(finished.at("name").as_string(), "Holiday.tar");
    const int64_t wireSize = finished.at("wireSize").as_int64();

    ASSERT_EQ(fetched.wait_for(transferLimit), std::future_status::ready);
    streamOutcome got = fetched.get();
    ASSERT_EQ(got.failure, "");
    EXPECT_TRUE(got.response.Streaming);
    EXPECT_EQ(got.response.Encoding, c.compress ? "gzip" : "identity");
    // The body is kept as it came off the wire, still compressed for gzip. That is why its length
    // equals wireSize, the digest is taken over it directly, and expectUntarsTo needs to know the
    // kind.
    EXPECT_EQ(static_cast<int64_t>(got.body.size()), wireSize);
    EXPECT_EQ(got.completionSha256, sha256Hex(got.body));
    expectUntarsTo(got.body, c.compress, files);

    // A finished archive is no longer listed.
    EXPECT_EQ(errorText(addEntry(*s.agent, a.id, "late.txt", "x")), "archive session not found");
    // A finished archive answers 404, unlike a failed one, which is still found and answers 400
    // with its error.
    EXPECT_EQ(finishArchive(*s.agent, a.id).status, 404);
    if (!c.live) {
        // Its session stays: a second receiver gets the same bytes and digest.
        streamOutcome again = receiver.fetch(record.Capability, a.code);
        EXPECT_EQ(again.failure, "");
        EXPECT_TRUE(again.body == got.body);
        EXPECT_EQ(again.completionSha256, got.completionSha256);
    }
}

// The values are {compress, live}, and the lambda turns them into the test name's suffix, which
// must be unique: {true, false} becomes "CachedGzip" and {false, true} "LivePlain".
INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveStreams,
                         ::testing::Values(archiveCase{false, false}, archiveCase{true, false},
                                           archiveCase{false, true}, archiveCase{true, true}),
                         [](const auto& info) {
                             return std::string(info.param.live ? "Live" : "Cached") +
                                    (info.param.compress ? "Gzip" : "Plain");
                         });

// Sends refused requests between two good entries of the same archive, then checks its exact size,
// so a refusal that left even one block behind would show.
TEST(ArchiveRoutes, RefusalsLeaveTheArchiveUsable) {
    archiveSetup s;
    ASSERT_TRUE(s.ready());
    agentProcess& agent = *s.agent;

    httpReply bad = agent.call("POST", "/api/archive", "{not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(errorText(bad), "invalid JSON");
    httpReply negative = agent.call("POST", "/api/archive", "{\"name\":\"x\",\"size\":-1}");
    EXPECT_EQ(negative.status, 400);
    EXPECT_EQ(errorText(negative), "invalid selected size");
    // This id has the right length but was never handed out, so the lookup itself is what refuses
    // it.
    EXPECT_EQ(errorText(addEntry(agent, "0123456789abcdef0123456789abcdef", "a", "x")),
              "archive session not found");
    EXPECT_EQ(finishArchive(agent, "nope").status, 404);

    // With `compress` and `live` left out the archive is plain and cached, which the size and
    // cache file checks below rely on. The declared 10 bytes are those of "first" and "third".
    begun a = beginArchive(agent, "{\"name\":\"\",\"size\":10}");
    ASSERT_FALSE(a.id.empty());
    EXPECT_EQ(a.name, "Moravine-selection.tar");

    // Finishing an empty archive is refused without ending it; the entries below still go into the
    // same id.
    httpReply empty = finishArchive(agent, a.id);
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(errorText(empty), "archive has no files");

    struct refusal {
        std::string path;
        std::string error;
    };
    ASSERT_EQ(addEntry(agent, a.id, "a/b", "first", "999").status, 200);
    // Paths are compared in normalized form: "/a//b" loses its extra slashes, a backslash counts
    // as a separator, and "x/../a/./b" resolves to "a/b". Invalid ones climb above the root, as
    // "a/../.." does, or leave no name, as "." does. The path with a NUL is given its length, 3,
    // because a plain literal would end at "a".
    const std::vector<refusal> refusals = {
        {"a/b", "duplicate archive path"},   {"/a//b", "duplicate archive path"},
        {"a\\b", "duplicate archive path"},  {"x/../a/./b", "duplicate archive path"},
        {"../x", "invalid archive path"},    {"..", "invalid archive path"},
        {"a/../..", "invalid archive path"}, {"", "invalid archive path"},
        {".", "invalid archive path"},       {std::string("a\0b", 3), "invalid archive path"},
    };
    for (const auto& r : refusals) {
        httpReply reply = addEntry(agent, a.id, r.path, "second");
        EXPECT_EQ(reply.status, 400) << r.path;
        EXPECT_EQ(errorText(reply), r.error) << r.path;
    }

    // A chunked body declares no length.
    rawConnection raw(agent.listen());
    ASSERT_TRUE(raw.connected());
    // Written by hand to control the framing: one chunk of 3 bytes, then the empty chunk that ends
    // the body. Host and Origin must be spelled out, since agentProcess::call() is not there to
    // add them.
    httpReply chunked =
        raw.sendWhileReading("PUT /api/archive/" + a.id +
                             "/entry?path=c.txt HTTP/1.1\r\nHost: " + agent.listen() + "\r\nOrigin: http://" +
                             agent.listen() + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 400);
    EXPECT_EQ(errorText(chunked), "file size is required");

    ASSERT_EQ(addEntry(agent, a.id, "c/d", "third", "499").status, 200);
    httpReply done = finishArchive(agent, a.id);
    ASSERT_EQ(done.status, 201) << done.body;
    const int64_t wireSize = boost::json::parse(done.body).at("wireSize").as_int64();
    // Each file has 5 bytes, padded to one 512-byte block, and the end marker is two blocks: 2048
    // + 1024 = 3072.
    EXPECT_EQ(wireSize, 4 * 512 + 2 * 512) << "two headers, two data blocks, the end marker";

    // The cache file holds what receivers get: the times rounded to the nearest second.
    scratchDir dir;
    auto wire = readFile(agent.dataDir() / "archives" / (a.id + ".wire"));
    ASSERT_TRUE(wire);
    EXPECT_EQ(static_cast<int64_t>(wire->size()), wireSize);
    writeFile(dir.path() / "a.tar", *wire);
    // With --utc the listing does not depend on the machine's time zone, and --full-time adds the
    // seconds that the checks need.
    processResult listed = runProcess({"tar", "--utc", "--full-time", "-tvf", dir / "a.tar"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // 999 ms rounds up to second 1 and 499 ms down to second 0. The newline in the searched text
    // makes the path match to its end.
    EXPECT_NE(listed.out.find("1970-01-01 00:00:01 a/b\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("1970-01-01 00:00:00 c/d\n"), std::string::npos) << listed.out;
}

// Breaks one entry off halfway and follows the failure to everyone concerned: the receiver already
// reading, later requests on the archive, and a receiver that asks afterwards.
TEST(ArchiveRoutes, BodyEndingEarlyFailsTheArchiveAndItsReceivers) {
    archiveSetup s;
    ASSERT_TRUE(s.ready());
    agentProcess& agent = *s.agent;
    begun a = beginArchive(agent, "{\"name\":\"cut\",\"size\":100000,\"compress\":true}");
    ASSERT_FALSE(a.id.empty());
    transfer record = claimCode(s.relay.coordinator(), a.code);
    scratchDir dir;
    testReceiver receiver(dir.path() / "r.key");
    ASSERT_TRUE(receiver.connect(record));
    auto fetched = std::async(std::launch::async, [&] { return receiver.fetch(record.Capability, a.code); });
    ASSERT_EQ(addEntry(agent, a.id, "whole.txt", "complete file").status, 200);

    {
        // Declares 100000 bytes, sends 10, goes away.
        rawConnection raw(agent.listen());
        ASSERT_TRUE(raw.connected());
        ASSERT_FALSE(raw.send(
            "PUT /api/archive/" + a.id + "/entry?path=cut.bin HTTP/1.1\r\nHost: " + agent.listen() +
            "\r\nOrigin: http://" + agent.listen() + "\r\nContent-Length: 100000\r\n\r\n0123456789"));
        // The agent still expects 99990 bytes, so closing the socket is what ends the body early.
        raw.close();
    }
    // The requests below depend on this wait: the agent may notice the closed socket late, and the
    // receiver's failed outcome shows that it has recorded the error.
    ASSERT_EQ(fetched.wait_for(transferLimit), std::future_status::ready);
    streamOutcome got = fetched.get();
    // Cut mid-stream, or refused when its request came after the failure: never complete.
    EXPECT_TRUE(!got.failure.empty() || (!got.response.OK && got.response.Error == "file upload ended early"))
        << got.failure << got.response.Error;
    // The digest comes with a completed stream, so an empty one means the receiver was never told
    // that it had everything.
    EXPECT_EQ(got.completionSha256, "");

    // Sticky: every later request answers with the first failure.
    httpReply later = addEntry(agent, a.id, "later.txt", "x");
    EXPECT_EQ(later.status, 400);
    EXPECT_EQ(errorText(later), "file upload ended early");
    httpReply finish = finishArchive(agent, a.id);
    EXPECT_EQ(finish.status, 400);
    EXPECT_EQ(errorText(finish), "file upload ended early");
    // A receiver that comes now is told why.
    streamOutcome late = receiver.fetch(record.Capability, a.code);
    // The failure is already recorded here, so only a refusal is accepted, not the cut stream that
    // the first fetch may also see.
    EXPECT_FALSE(late.response.OK);
    EXPECT_EQ(late.response.Error, "file upload ended early");
}

}  // namespace
}  // namespace moravine::testing
