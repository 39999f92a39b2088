/*
 * Exercises the identify exchange first as a bare stream read, then between hosts. The stream test
 * runs a writer and asyncReadInfo as two coroutines over an in-memory pipe. The host tests connect
 * a normal host to a liar, whose identify handler sends prepared bytes, and then look at what
 * connect left behind: the open connections and the peer store. An answer with the wrong key costs
 * the connection, while an unreadable one is merely ignored.
 */
#include "p2p/protocol/identify/service.hpp"

#include "p2p/encoding/varint.hpp"
#include "tests/p2p/blocking/host_fixture.hpp"
#include "tests/support/async_pipe.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace p2p::identify {
namespace {

using namespace p2p::testing;

TEST(IdentifyStream, ReadsUntilTheEndInEverySplitAndRejectsHostileStreams) {
    identifyInfo info;
    info.agentVersion = "agent";
    info.protocols = {"/a", "/b"};
    auto frame = encodeFrame(info);
    std::vector<uint8_t> oversized;
    // Only the length prefix is sent, one above the limit, so the error has to come from the
    // number alone.
    appendVarint(oversized, maxMessageSize + 1);
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t chunk;
        // A default error_code stands for success; only those cases go on to compare the decoded
        // fields.
        error_code expected;
    } cases[] = {
        {"whole", frame, SIZE_MAX, {}},
        {"byte by byte", frame, 1, {}},
        {"three at a time", frame, 3, {}},
        {"oversized prefix", oversized, SIZE_MAX, make_error_code(errc::messageTooLarge)},
        {"cut short", std::vector<uint8_t>(frame.begin(), frame.end() - 2), 1,
         make_error_code(errc::truncatedMessage)},
        {"nothing", {}, SIZE_MAX, make_error_code(errc::emptyStream)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [reader, writer] = makePipe(io, c.chunk);
        error_code got;
        identifyInfo read;
        // The lambda has no captures and gets everything as parameters, because it is a temporary
        // that dies with this statement while its coroutine runs later. Parameters are copied into
        // the coroutine frame; captures would dangle.
        asio::co_spawn(
            io,
            [](std::shared_ptr<byteStream> w, std::vector<uint8_t> bytes) -> awaitable<void> {
                co_await w->asyncWrite(asio::buffer(bytes));
                co_await w->asyncCloseWrite();
            }(writer, c.bytes),
            asio::detached);
        asio::co_spawn(
            io,
            [](std::shared_ptr<byteStream> r, error_code* ec, identifyInfo* out) -> awaitable<void> {
                std::tie(*ec, *out) = co_await asyncReadInfo(*r);
            }(reader, &got, &read),
            asio::detached);
        // Neither coroutine makes progress before this call. It returns once both have run out of
        // work, so got and read may be checked only afterwards.
        io.run();
        EXPECT_EQ(got, c.expected) << got.message();
        if (!c.expected) {
            EXPECT_EQ(read.agentVersion, "agent");
            EXPECT_EQ(read.protocols, info.protocols);
        }
    }
}

// A remote that answers identify with `frame` (whatever it is) instead of its own message.
std::shared_ptr<host> liar(std::vector<uint8_t> frame) {
    auto h = makeHost("liar/1.0");
    // A null host is passed on, so that the caller's ASSERT_TRUE(a && b) reports it.
    if (!h) return h;
    h->setStreamHandler(std::string(protocolId), [frame](blockingStream s) {
        s.write(frame);
        s.close();
    });
    return h;
}

TEST(IdentifyService, ConnectionToAPeerClaimingAnotherKeyIsClosed) {
    identifyInfo claim;
    claim.agentVersion = "impostor";
    claim.publicKey = privateKey::generateEd25519().value().publicKey().bytes();
    auto b = liar(encodeFrame(claim));
    auto a = makeHost();
    ASSERT_TRUE(a && b);
    // connect itself succeeds; the mismatch shows only in the closed connection. The next check
    // does not wait, so the answer must have been judged by the time connect returns.
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    EXPECT_TRUE(a->connectionsToPeer(b->id()).empty());
    auto record = a->peers().get(b->id());
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->agentVersion) << "nothing from the lying answer was kept";
}

TEST(IdentifyService, AMalformedAnswerIsIgnoredAndTheConnectionStays) {
    // The frame is complete: prefix 5, then five bytes. Inside, 0a 05 promises five bytes for
    // field 1 and only three are left, so the message is malformed rather than cut off.
    std::vector<uint8_t> junk{0x05, 0x0a, 0x05, 0x01, 0x02, 0x03};
    auto b = liar(junk);
    auto a = makeHost();
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    EXPECT_EQ(a->connectionsToPeer(b->id()).size(), 1u);
    EXPECT_TRUE(a->peers().protocols(b->id()).empty());
    EXPECT_TRUE(a->ping(b->id())) << "the connection still carries streams";
}

TEST(IdentifyService, AnAnswerWithoutAKeyIsAccepted) {
    // publicKey stays unset, so there is nothing to hold against the peer's id, and the other
    // fields are stored as usual.
    identifyInfo partial;
    partial.agentVersion = "keyless/1.0";
    partial.protocols = {"/x/1.0.0"};
    auto b = liar(encodeFrame(partial));
    auto a = makeHost();
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));
    EXPECT_EQ(a->peers().get(b->id())->agentVersion, "keyless/1.0");
    EXPECT_TRUE(a->peers().supports(b->id(), "/x/1.0.0"));
}

}  // namespace
}  // namespace p2p::identify
