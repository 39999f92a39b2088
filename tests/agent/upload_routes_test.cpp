// Offering files through the agent as the website does: parts in any order and in parallel,
// compressed and live sessions, and the receivers that fetch them meanwhile: the terminal
// receiver as a process, and a receiver in the test process built on the project's own
// stream and frame code.

#include "src/coordinator/memory_registry.hpp"
#include "src/coordinator/service.hpp"
#include "src/http/request.hpp"
#include "src/http/server.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tests/support/wire_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

// Starts a relay and an agent that is pointed at it. The relay is declared first, so it is
// destroyed last and outlives the agent. If the relay fails to start, agent stays null, so a test
// must check ready() before it uses agent.
struct agentSetup {
    relayProcess relay;
    std::unique_ptr<agentProcess> agent;
    agentSetup(std::vector<std::string> extra = {}, const std::string& coordinator = "") {
        if (relay.ready()) agent = std::make_unique<agentProcess>(relay, std::move(extra), coordinator);
    }
    bool ready() const { return agent && agent->ready(); }
};

// The coordinator's record of a code, claimed as a receiver claims it.
transfer claim(const std::string& coordinator, const std::string& code) {
    return claimCode(coordinator, code);
}

// Uploads a file of four parts in the order 3, then 1 and 2 together, 1 again, and 0, while a
// receiver process is already waiting. The bytes must arrive whole, and the offered path
// some/folder/video.mp4 must be saved as video.mp4 alone.
TEST(Uploads, PartsInParallelOutOfOrderWhileTheTerminalReceives) {
    agentSetup s;
    ASSERT_TRUE(s.ready());
    scratchDir dir;
    const size_t partSize = 3 << 20;
    const std::string content = randomBytes(3 * partSize + 777, 11);
    const std::string code =
        s.agent->begin("{\"name\":\"some/folder/video.mp4\",\"size\":" + std::to_string(content.size()) +
                       ",\"wireSize\":" + std::to_string(content.size()) + ",\"segments\":4}");
    ASSERT_EQ(code.size(), 6u);

    // The receiver starts before any byte has arrived and goes through the relay first.
    childProcess receiver(
        {moravineBinary(), "receive", "--code", code, "--relay", s.relay.address(), "--coordinator",
         s.relay.coordinator(), "--out", dir / "out", "--key", dir / "receiver.key"},
        dir.path().string());

    // Part i starts at i times 3145728 bytes; part 3 takes the remaining 777, because npos means
    // up to the end.
    auto piece = [&](int i) {
        size_t start = i * partSize;
        return std::string_view(content).substr(start, i == 3 ? std::string::npos : partSize);
    };
    // The last part first, the middle two at once, one of them sent again, the first last.
    EXPECT_EQ(s.agent->part(code, 3 * partSize, piece(3)).status, 200);
    // The async policy forces real threads. Under the default policy both calls could be deferred
    // until get() and would then run one after the other.
    auto one = std::async(std::launch::async, [&] { return s.agent->part(code, partSize, piece(1)); });
    auto two = std::async(std::launch::async, [&] { return s.agent->part(code, 2 * partSize, piece(2)); });
    EXPECT_EQ(one.get().status, 200);
    httpReply twoReply = two.get();
    EXPECT_EQ(twoReply.status, 200);
    // received counts this part alone: 3145728, although the last 777 bytes had been accepted
    // before it.
    EXPECT_EQ(twoReply.body, "{\"ok\":true,\"received\":" + std::to_string(partSize) + "}\n");
    EXPECT_EQ(s.agent->part(code, partSize, piece(1)).status, 200) << "a resend counts once";
    // 6292233 different bytes are in by now, but the body is sent from offset 0 upwards, so the
    // receiver must still be without a route line.
    EXPECT_EQ(receiver.waitForLinePrefix("ROUTE=", std::chrono::milliseconds(300)), std::nullopt)
        << "nothing can be sent before the first part";
    EXPECT_EQ(s.agent->part(code, 0, piece(0)).status, 200);

    ASSERT_EQ(receiver.wait(transferLimit), 0) << receiver.errText();
    EXPECT_TRUE(readFile(dir.path() / "out" / "video.mp4") == content);
    s.agent->waitForLog("[" + code + "] sent " + std::to_string(content.size()) + " bytes via ");
}

// The agent hashes the file while parts come in, so a resend of a range already hashed has to
// throw that work away. The coordinator would otherwise hold a digest that no longer matches the
// stored bytes.
TEST(Uploads, APartSentAgainWithOtherBytesAfterItWasHashedRegistersWhatTheFileHolds) {
    agentSetup s;
    ASSERT_TRUE(s.ready());
    // Larger than the digest's step, so the first part is hashed as soon as it is written.
    const size_t partSize = 5 << 20;
    const std::string first = randomBytes(partSize, 21);
    const std::string firstAgain = randomBytes(partSize, 22);
    const std::string rest = randomBytes(partSize + 99, 23);
    const std::string size = std::to_string(2 * partSize + 99);
    const std::string code =
        s.agent->begin("{\"name\":\"a.bin\",\"size\":" + size + ",\"wireSize\":" + size + ",\"segments\":2}");
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(s.agent->part(code, 0, first).status, 200);
    // Same offset, different bytes. Twice 5242880 bytes have now been sent, but the second half of
    // the 10485859 is still absent, so the upload stays open until the next part.
    EXPECT_EQ(s.agent->part(code, 0, firstAgain).status, 200);
    EXPECT_EQ(s.agent->part(code, partSize, rest).status, 200);
    EXPECT_EQ(claim(s.relay.coordinator(), code).SHA256, sha256Hex(firstAgain + rest));
}

// Walks through the stream protocol by hand: a request frame, a response frame, exactly Size raw
// bytes, then a completion frame with the digest. Reading by hand lets the test send the second
// half only after the first has come through.
TEST(Uploads, AReceiverConnectedBeforeTheFirstByteGetsTheBodyAsItArrives) {
    agentSetup s;
    ASSERT_TRUE(s.ready());
    scratchDir dir;
    const std::string content = randomBytes(5 << 20, 12);
    const std::string code =
        s.agent->begin("{\"name\":\"a.bin\",\"size\":" + std::to_string(content.size()) +
                       ",\"wireSize\":" + std::to_string(content.size()) + ",\"segments\":2}");
    ASSERT_EQ(code.size(), 6u);
    transfer record = claim(s.relay.coordinator(), code);
    testReceiver receiver(dir.path() / "r.key");
    ASSERT_TRUE(receiver.connect(record));
    auto stream = receiver.rawStream();
    ASSERT_TRUE(stream);
    // Puts a limit on the reads below, so an agent that holds bytes back fails the test instead of
    // hanging it.
    stream->setDeadlineAfter(transferLimit);
    ASSERT_FALSE(wire::writeFrame(*stream, wire::streamRequest{record.Capability, code}));
    wire::streamResponse response;
    ASSERT_FALSE(wire::readFrame(*stream, response)) << "an identity upload is answered at once";
    EXPECT_TRUE(response.OK);
    EXPECT_EQ(response.Size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(response.Name, "a.bin");
    EXPECT_FALSE(response.Streaming);

    const size_t half = content.size() / 2;
    EXPECT_EQ(s.agent->part(code, 0, std::string_view(content).substr(0, half)).status, 200);
    std::string body(content.size(), '\0');
    // The second half has not been sent yet. An agent that waited for the whole file before
    // sending would leave this read without its 2621440 bytes.
    ASSERT_FALSE(readFull(*stream, {reinterpret_cast<uint8_t*>(body.data()), half}));
    EXPECT_EQ(s.agent->part(code, half, std::string_view(content).substr(half)).status, 200);
    ASSERT_FALSE(readFull(*stream, {reinterpret_cast<uint8_t*>(body.data()) + half, content.size() - half}));
    wire::streamComplete complete;
    // The completion frame follows the last body byte directly, so the two reads above must
    // consume exactly Size bytes, or body data would be parsed as a frame here.
    ASSERT_FALSE(wire::readFrame(*stream, complete));
    EXPECT_EQ(body, content);
    EXPECT_EQ(complete.SHA256, sha256Hex(content));
}

// Covers both ways of offering a compressed body whose final length is not declared at the start.
// 900000 is the size before compression; the 300000 bytes sent are random and not gzip at all,
// which works because the agent passes them on unread.
TEST(Uploads, GzipSessionsWaitForTheirSizeOrStream) {
    agentSetup s;
    ASSERT_TRUE(s.ready());
    scratchDir dir;
    const std::string wire = randomBytes(300000, 13);  // the agent never looks inside

    // Not streaming: the receiver is answered once a part at offset 0 declares its length.
    const std::string code = s.agent->begin("{\"name\":\"a.txt\",\"size\":900000,\"encoding\":\"gzip\"}");
    ASSERT_EQ(code.size(), 6u);
    transfer record = claim(s.relay.coordinator(), code);
    testReceiver receiver(dir.path() / "r.key");
    ASSERT_TRUE(receiver.connect(record));
    // Runs on its own thread because it blocks until the completion arrives. The thread uses the
    // locals by reference; the future is destroyed before them and its destructor waits, so an
    // early return cannot leave it with dead references.
    auto fetched = std::async(std::launch::async, [&] { return receiver.fetch(record.Capability, code); });
    EXPECT_EQ(fetched.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(s.agent->part(code, 0, wire).status, 200);
    EXPECT_EQ(fetched.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the completion waits for the finish route: a gzip session never finishes by its parts";
    EXPECT_EQ(s.agent->finish(code, static_cast<int64_t>(wire.size())).status, 200);
    streamOutcome got = fetched.get();
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(got.response.Size, static_cast<int64_t>(wire.size()));
    EXPECT_EQ(got.response.Encoding, "gzip");
    EXPECT_EQ(got.response.OriginalSize, 900000);
    EXPECT_EQ(got.body, wire);
    EXPECT_EQ(got.completionSha256, sha256Hex(wire));

    // Streaming: a chunked body from the start, ended by the finish route.
    const std::string streamed = s.agent->begin(
        "{\"name\":\"b.txt\",\"size\":900000,\"encoding\":\"gzip\",\"streaming\":true,\"segments\":2}");
    ASSERT_EQ(streamed.size(), 6u);
    transfer second = claim(s.relay.coordinator(), streamed);
    auto chunked =
        std::async(std::launch::async, [&] { return receiver.fetch(second.Capability, streamed); });
    const size_t half = wire.size() / 2;
    // The later half goes first to show that the chunked body is still put out in offset order.
    EXPECT_EQ(s.agent->part(streamed, half, std::string_view(wire).substr(half)).status, 200);
    EXPECT_EQ(s.agent->part(streamed, 0, std::string_view(wire).substr(0, half)).status, 200);
    EXPECT_EQ(s.agent->finish(streamed, static_cast<int64_t>(wire.size())).status, 200);
    got = chunked.get();
    EXPECT_EQ(got.failure, "");
    EXPECT_TRUE(got.response.Streaming);
    // A streaming answer carries no digest; the receiver learns it from the completion that
    // follows the body.
    EXPECT_EQ(got.response.SHA256, "");
    EXPECT_EQ(got.body, wire);
    EXPECT_EQ(got.completionSha256, sha256Hex(wire));
    s.agent->waitForLog("[" + streamed + "] streamed " + std::to_string(wire.size()) + " package bytes via ");
}

// A live session hands the bytes straight to one receiver, so parts must come in order and once,
// and a second receiver is turned away. Neither refusal may disturb the transfer that is under
// way, which is why both are tried between the two halves.
TEST(Uploads, LiveSessionsPassThroughToOneReceiver) {
    agentSetup s;
    ASSERT_TRUE(s.ready());
    scratchDir dir;
    const std::string content = randomBytes(6 << 20, 14);
    const size_t half = content.size() / 2;
    const std::string code =
        s.agent->begin("{\"name\":\"live.bin\",\"size\":" + std::to_string(content.size()) +
                       ",\"wireSize\":" + std::to_string(content.size()) + ",\"segments\":2,\"live\":true}");
    ASSERT_EQ(code.size(), 6u);

    // The first part waits for a receiver.
    auto first = std::async(std::launch::async, [&] {
        return s.agent->part(code, 0, std::string_view(content).substr(0, half));
    });
    // The call must be on its own thread: the route does not answer until a receiver has opened
    // the stream, which happens further down.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    transfer record = claim(s.relay.coordinator(), code);
    testReceiver receiver(dir.path() / "r.key");
    ASSERT_TRUE(receiver.connect(record));
    auto fetched = std::async(std::launch::async, [&] { return receiver.fetch(record.Capability, code); });
    httpReply firstReply = first.get();
    EXPECT_EQ(firstReply.status, 200) << firstReply.body;

    // No retry and no seeking: only the next byte's offset is taken.
    for (int64_t offset : {int64_t{0}, static_cast<int64_t>(half) + 1}) {
        httpReply r = s.agent->part(code, offset, "x");
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(errorText(r), "live transfers cannot retry or seek uploaded bytes");
    }
    streamOutcome second = receiver.fetch(record.Capability, code);
    // failure stays empty because the refusal arrives as a proper response; its reason is in
    // Error.
    EXPECT_EQ(second.failure, "");
    EXPECT_FALSE(second.response.OK);
    EXPECT_EQ(second.response.Error, "live transfer has already been opened");

    EXPECT_EQ(s.agent->part(code, half, std::string_view(content).substr(half)).status, 200);
    streamOutcome got = fetched.get();
    EXPECT_EQ(got.failure, "");
    EXPECT_TRUE(got.response.Streaming);
    EXPECT_EQ(got.body, content);
    EXPECT_EQ(got.completionSha256, sha256Hex(content));
    s.agent->waitForLog("[" + code + "] live-streamed " + std::to_string(content.size()) + " bytes via ");
}

// Losing its receiver ends a live session: the part being sent fails, and a later receiver is told
// the same error.
TEST(Uploads, ALiveReceiverDroppingMidwayFailsTheSessionForGood) {
    agentSetup s;
    ASSERT_TRUE(s.ready());
    scratchDir dir;
    const std::string content = randomBytes(16 << 20, 15);
    const std::string code =
        s.agent->begin("{\"name\":\"live.bin\",\"size\":" + std::to_string(content.size()) +
                       ",\"wireSize\":" + std::to_string(content.size()) + ",\"live\":true}");
    ASSERT_EQ(code.size(), 6u);
    transfer record = claim(s.relay.coordinator(), code);
    testReceiver receiver(dir.path() / "r.key");
    ASSERT_TRUE(receiver.connect(record));
    auto stream = receiver.rawStream();
    ASSERT_TRUE(stream);
    ASSERT_FALSE(wire::writeFrame(*stream, wire::streamRequest{record.Capability, code}));
    wire::streamResponse response;
    ASSERT_FALSE(wire::readFrame(*stream, response));
    ASSERT_TRUE(response.OK);

    // The receiver reads 65536 of the 16777216 bytes and then resets, so the part is cut off with
    // nearly all of it unread. It runs on its own thread because the test has to read and reset
    // meanwhile.
    auto part = std::async(std::launch::async, [&] { return s.agent->part(code, 0, content); });
    uint8_t some[65536];
    ASSERT_FALSE(readFull(*stream, some));
    stream->reset();
    httpReply r = part.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(errorText(r), "");

    streamOutcome again = receiver.fetch(record.Capability, code);
    EXPECT_EQ(again.failure, "");
    EXPECT_FALSE(again.response.OK);
    EXPECT_EQ(again.response.Error, errorText(r)) << "the session keeps its first failure";
}

// finish may be repeated: the second call gets the same reply as the first, but the coordinator
// sees one registration.
TEST(Uploads, FinishingTwiceRegistersTheDigestOnce) {
    // Declared before the agent's setup so that it is still there when the agent shuts down.
    countingCoordinator coordinator;
    agentSetup s({}, coordinator.url());
    ASSERT_TRUE(s.ready());
    const std::string wire = randomBytes(1000, 16);
    const std::string code = s.agent->begin("{\"name\":\"c.gz\",\"size\":5000,\"encoding\":\"gzip\"}");
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(s.agent->part(code, 0, wire).status, 200);
    for (int i = 0; i < 2; ++i) {
        httpReply r = s.agent->finish(code, 1000);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"ok\":true,\"code\":\"" + code + "\"}\n");
    }
    EXPECT_EQ(coordinator.finalizes.load(), 1);
}

// Follows two sessions into failure, first by a finish with too large a size, then by a part cut
// off in transit. In both the session stays failed for receivers even though later requests are
// answered with 200.
TEST(Uploads, FailuresStickAndReachReceivers) {
    agentSetup s;
    ASSERT_TRUE(s.ready());
    scratchDir dir;

    // Finishing beyond the bytes received fails the session.
    std::string code = s.agent->begin("{\"name\":\"x.gz\",\"size\":50,\"encoding\":\"gzip\"}");
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(s.agent->part(code, 0, "0123456789").status, 200);
    // Ten bytes have arrived, so a size of 11 leaves one byte missing.
    httpReply r = s.agent->finish(code, 11);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorText(r), "upload has missing byte ranges");
    r = s.agent->finish(code, 10);
    EXPECT_EQ(r.status, 200) << "the finalization itself may still succeed";
    transfer record = claim(s.relay.coordinator(), code);
    testReceiver receiver(dir.path() / "r.key");
    ASSERT_TRUE(receiver.connect(record));
    streamOutcome got = receiver.fetch(record.Capability, code);
    EXPECT_EQ(got.failure, "");
    EXPECT_FALSE(got.response.OK);
    EXPECT_EQ(got.response.Error, "upload has missing byte ranges");

    // A part whose body is cut fails the session; a receiver already waiting for those bytes
    // is cut off, later ones are refused, and a later part is still taken.
    code = s.agent->begin("{\"name\":\"y.bin\",\"size\":20,\"wireSize\":20,\"segments\":2}");
    ASSERT_EQ(code.size(), 6u);
    record = claim(s.relay.coordinator(), code);
    ASSERT_TRUE(receiver.connect(record));
    // The receiver has its answer before the cut, so it is the one waiting for the bytes.
    auto waiting = receiver.rawStream();
    ASSERT_TRUE(waiting);
    waiting->setDeadlineAfter(transferLimit);
    ASSERT_FALSE(wire::writeFrame(*waiting, wire::streamRequest{record.Capability, code}));
    wire::streamResponse answered;
    ASSERT_FALSE(wire::readFrame(*waiting, answered));
    EXPECT_TRUE(answered.OK);
    {
        rawConnection conn(s.agent->listen());
        ASSERT_TRUE(conn.connected());
        // Written by hand because the body has to stop short: 10 bytes are announced, 5 are sent
        // and the connection is closed.
        ASSERT_FALSE(conn.send("PUT /api/upload/" + code +
                               "?offset=0 HTTP/1.1\r\nHost: " + s.agent->listen() + "\r\nOrigin: http://" +
                               s.agent->listen() + "\r\nContent-Length: 10\r\n\r\n01234"));
        conn.close();
    }
    uint8_t body[20];
    EXPECT_TRUE(readFull(*waiting, body)) << "the body must end in a reset, not arrive";
    // Waiting for this log line makes sure the failure has been handled before the next part is
    // sent, so the 200 below really is the answer of a failed session.
    std::string log = s.agent->waitForLog("[" + code + "] upload failed during peer transfer: ");
    EXPECT_NE(log.find("[" + code + "] upload failed during peer transfer: "), std::string::npos) << log;
    EXPECT_EQ(s.agent->part(code, 10, "0123456789").status, 200);
    got = receiver.fetch(record.Capability, code);
    EXPECT_FALSE(got.response.OK);
    EXPECT_NE(got.response.Error, "");
}

// Checks status and text of refused requests. One valid session is shared by the part and finish
// cases, so those with its code fail because of the offset or the JSON and not the code.
TEST(Uploads, RequestErrors) {
    agentSetup s;
    ASSERT_TRUE(s.ready());
    const std::string code = s.agent->begin("{\"name\":\"e.bin\",\"size\":3,\"wireSize\":3}");
    ASSERT_EQ(code.size(), 6u);
    struct testCase {
        const char* name;
        std::string method, target, body;
        int status;
        std::string error;
    };
    // Unknown codes come with a well-formed offset or body, so the code is the one thing to
    // refuse. The offset 1x guards against a parser that stops at the first character that is not
    // a digit and takes the 1.
    const std::vector<testCase> cases = {
        {"begin: not JSON", "POST", "/api/upload", "{", 400, "invalid upload metadata"},
        {"begin: no name", "POST", "/api/upload", "{\"size\":1}", 400, "invalid upload metadata"},
        {"begin: negative size", "POST", "/api/upload", "{\"name\":\"a\",\"size\":-1}", 400,
         "invalid upload metadata"},
        {"begin: negative wire size", "POST", "/api/upload", "{\"name\":\"a\",\"wireSize\":-1}", 400,
         "invalid upload metadata"},
        {"part: unknown code", "PUT", "/api/upload/999999?offset=0", "x", 404, "unknown upload code"},
        {"part: offset not a number", "PUT", "/api/upload/" + code + "?offset=abc", "x", 400,
         "invalid upload offset"},
        {"part: negative offset", "PUT", "/api/upload/" + code + "?offset=-1", "x", 400,
         "invalid upload offset"},
        {"part: offset with junk", "PUT", "/api/upload/" + code + "?offset=1x", "x", 400,
         "invalid upload offset"},
        {"finish: not JSON", "POST", "/api/upload/" + code + "/finish", "nope", 400, "invalid JSON"},
        {"finish: unknown code", "POST", "/api/upload/999999/finish", "{}", 404, "unknown upload code"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        httpReply r = s.agent->call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(errorText(r), c.error);
    }
}

// A file of no bytes is offered, sent as one empty part, and must reach the receiver as an
// existing, empty file.
TEST(Uploads, IdentityDefaultsAndAnEmptyFile) {
    agentSetup s;
    ASSERT_TRUE(s.ready());
    scratchDir dir;
    // "GZIP" in capitals is not gzip; an absent offset is 0; an empty file can be offered.
    const std::string code = s.agent->begin("{\"name\":\"empty.txt\",\"size\":0,\"encoding\":\"GZIP\"}");
    ASSERT_EQ(code.size(), 6u);
    // Had GZIP been taken for gzip, the session would wait for the finish route, which is not
    // called here, and the receive below could not complete.
    httpReply r = s.agent->call("PUT", "/api/upload/" + code, "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true,\"received\":0}\n");

    processResult got = runReceive(s.relay, code, dir / "out", dir.path().string(), {"--key", dir / "r.key"});
    ASSERT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(readFile(dir.path() / "out" / "empty.txt"), std::string());
    EXPECT_NE(got.out.find("SHA256=" + sha256Hex("")), std::string::npos);
}

}  // namespace
}  // namespace moravine::testing
