// What every stream of every stack does, written once and run over each stack in
// stream_stacks.hpp: half-close and the answer after it from either side, reset, a hundred
// streams at once, one bulk transfer each way at once, cancelled waits, and the end of the
// whole connection. What only one stack does (handshakes, certificates, frames, windows,
// QUIC limits) stays in its own tests.

#include "tests/p2p/transport/stream_stacks.hpp"
#include "tests/support/stream_io.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <set>
#include <span>
#include <string>

namespace p2p::conformance {
namespace {

using namespace asio::experimental::awaitable_operators;

using testing::readToEnd;
using testing::writeInPiecesThenClose;

// Sends everything back until the peer's end, then ends our direction. Returns the first
// error; the peer's orderly end is none.
awaitable<error_code> echo(muxedStreamPtr s) {
    bytes buffer(32 * 1024 + 7);
    for (;;) {
        auto [ec, n] = co_await s->asyncReadSome(asio::buffer(buffer));
        if (ec == asio::error::eof) break;
        if (ec) co_return ec;
        auto written = co_await s->asyncWrite(asio::buffer(buffer.data(), n));
        if (written) co_return written;
    }
    co_return co_await s->asyncCloseWrite();
}

// Sends `data`, ends our direction and reads the answer to its end, both at once.
awaitable<std::tuple<error_code, std::pair<error_code, bytes>>> exchange(muxedStreamPtr s,
                                                                         std::span<const uint8_t> data,
                                                                         size_t piece, size_t readSize) {
    auto both = writeInPiecesThenClose(s, data, piece) && readToEnd(s, readSize);
    co_return co_await std::move(both);
}

// Completes as soon as the io_context gets to it: a caller that stops waiting.
awaitable<void> giveUp() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer now(ex, std::chrono::steady_clock::duration::zero());
    co_await now.async_wait(useAwaitable);
}

template <class Stack>
class StreamConformance : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(stack.client && stack.server) << "the stack did not connect"; }
    void TearDown() override {
        stack.close();
        settle(io);
    }

    asio::io_context io;
    Stack stack{io};
};

struct stackName {
    template <class Stack>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<Stack, tcpNoiseYamux>) return "TcpNoiseYamux";
        if constexpr (std::is_same_v<Stack, tcpTlsYamux>) return "TcpTlsYamux";
        if constexpr (std::is_same_v<Stack, quicStack>) return "Quic";
        return "unnamed";
    }
};

using stacks = ::testing::Types<tcpNoiseYamux, tcpTlsYamux, quicStack>;
TYPED_TEST_SUITE(StreamConformance, stacks, stackName);

// The opener sends a request and ends its direction; the other side reads it to the end and
// only then answers with it, on a stream opened from either side. A second end changes
// nothing, writes after the end fail, reads after the peer's end keep saying so.
TYPED_TEST(StreamConformance, HalfClosedStreamsCarryTheAnswerFromEitherSide) {
    const auto& errors = TypeParam::errors();
    for (bool clientOpens : {true, false}) {
        SCOPED_TRACE(clientOpens ? "client opens" : "server opens");
        auto opener = clientOpens ? this->stack.client : this->stack.server;
        auto acceptor = clientOpens ? this->stack.server : this->stack.client;
        // More than a yamux stream's first window, so window updates have to flow.
        const bytes request = pattern(300001, clientOpens ? 1 : 2);
        error_code sent, closed, closedAgain, late, end, afterEnd = asio::error::fault;
        error_code requestEnd, answered, acceptorLate;
        size_t afterEndBytes = 1;
        bytes atAcceptor, answer;
        run(this->io, {
                          [&]() -> awaitable<void> {
                              auto [ec, s] = co_await opener->asyncOpenStream();
                              EXPECT_FALSE(ec) << ec.message();
                              if (ec) co_return;
                              for (size_t at = 0; at < request.size() && !sent; at += 7001) {
                                  size_t n = std::min<size_t>(7001, request.size() - at);
                                  sent = co_await s->asyncWrite(asio::buffer(request.data() + at, n));
                              }
                              closed = co_await s->asyncCloseWrite();
                              closedAgain = co_await s->asyncCloseWrite();
                              late = co_await s->asyncWrite(asio::buffer(request.data(), 1));
                              // Our direction is over; the other one goes on.
                              std::tie(end, answer) = co_await readToEnd(s, 4096);
                              uint8_t one = 0;
                              std::tie(afterEnd, afterEndBytes) =
                                  co_await s->asyncReadSome(asio::buffer(&one, 1));
                          },
                          [&]() -> awaitable<void> {
                              auto [ec, s] = co_await acceptor->asyncAcceptStream();
                              EXPECT_FALSE(ec) << ec.message();
                              if (ec) co_return;
                              std::tie(requestEnd, atAcceptor) = co_await readToEnd(s);
                              // The peer's end stopped our reading only: we still write.
                              answered = co_await writeInPiecesThenClose(s, atAcceptor, 20000);
                              acceptorLate = co_await s->asyncWrite(asio::buffer(request.data(), 1));
                          },
                      });
        EXPECT_FALSE(sent) << sent.message();
        EXPECT_FALSE(closed) << closed.message();
        EXPECT_FALSE(closedAgain) << closedAgain.message();
        EXPECT_EQ(late, errors.writeAfterCloseWrite) << late.message();
        EXPECT_EQ(requestEnd, asio::error::eof) << requestEnd.message();
        EXPECT_TRUE(atAcceptor == request);
        EXPECT_FALSE(answered) << answered.message();
        EXPECT_EQ(acceptorLate, errors.writeAfterCloseWrite) << acceptorLate.message();
        EXPECT_EQ(end, asio::error::eof) << end.message();
        EXPECT_EQ(answer.size(), request.size());
        EXPECT_TRUE(answer == request);
        EXPECT_EQ(afterEnd, asio::error::eof) << afterEnd.message();
        EXPECT_EQ(afterEndBytes, 0u);
    }
}

TYPED_TEST(StreamConformance, ResetEndsBothDirectionsOnBothSidesButNotTheConnection) {
    const auto& errors = TypeParam::errors();
    auto client = this->stack.client;
    auto server = this->stack.server;
    bytes first(10);
    error_code ownRead, ownWrite, ownCloseWrite, peerRead, peerWrite;
    run(this->io, {
                      [&]() -> awaitable<void> {
                          auto [ec, s] = co_await client->asyncOpenStream();
                          EXPECT_FALSE(ec) << ec.message();
                          if (ec) co_return;
                          EXPECT_FALSE(co_await s->asyncWrite(asio::buffer("0123456789", 10)));
                          // The answer shows that the peer read our bytes and holds the stream.
                          uint8_t one = 0;
                          auto [answered, n] = co_await s->asyncReadSome(asio::buffer(&one, 1));
                          EXPECT_FALSE(answered) << answered.message();
                          // Reset while our own read waits.
                          auto ex = co_await asio::this_coro::executor;
                          asio::post(ex, [s] { s->close(); });
                          std::tie(ownRead, std::ignore) = co_await s->asyncReadSome(asio::buffer(&one, 1));
                          ownWrite = co_await s->asyncWrite(asio::buffer("x", 1));
                          ownCloseWrite = co_await s->asyncCloseWrite();
                      },
                      [&]() -> awaitable<void> {
                          auto [ec, s] = co_await server->asyncAcceptStream();
                          EXPECT_FALSE(ec) << ec.message();
                          if (ec) co_return;
                          EXPECT_FALSE(co_await asyncReadExact(*s, asio::buffer(first)));
                          EXPECT_FALSE(co_await s->asyncWrite(asio::buffer("!", 1)));
                          bytes buffer(16);
                          std::tie(peerRead, std::ignore) = co_await s->asyncReadSome(asio::buffer(buffer));
                          // A stack may take a few writes to learn that the peer stopped reading
                          // too (QUIC's STOP_SENDING may come in a later packet than the reset).
                          bytes chunk(64 * 1024);
                          for (int i = 0; i < 1000 && !peerWrite; ++i) {
                              peerWrite = co_await s->asyncWrite(asio::buffer(chunk));
                          }
                      },
                  });
    EXPECT_EQ(std::string(first.begin(), first.end()), "0123456789");
    EXPECT_EQ(ownRead, asio::error::operation_aborted) << ownRead.message();
    EXPECT_EQ(ownWrite, asio::error::operation_aborted) << ownWrite.message();
    EXPECT_EQ(ownCloseWrite, asio::error::operation_aborted) << ownCloseWrite.message();
    EXPECT_EQ(peerRead, errors.resetByPeer) << peerRead.message();
    EXPECT_EQ(peerWrite, errors.resetByPeer) << peerWrite.message();

    // The connection is unharmed: the next stream carries bytes as the first would have.
    EXPECT_FALSE(client->isClosed());
    EXPECT_FALSE(server->isClosed());
    const bytes again = pattern(5000, 4);
    bytes back;
    run(this->io, {
                      [&]() -> awaitable<void> {
                          auto [ec, s] = co_await client->asyncOpenStream();
                          EXPECT_FALSE(ec) << ec.message();
                          if (ec) co_return;
                          auto [w, r] = co_await exchange(s, again, 1000, 1000);
                          EXPECT_FALSE(w) << w.message();
                          back = std::move(r.second);
                      },
                      [&]() -> awaitable<void> {
                          auto [ec, s] = co_await server->asyncAcceptStream();
                          EXPECT_FALSE(ec) << ec.message();
                          if (ec) co_return;
                          EXPECT_FALSE(co_await echo(s));
                      },
                  });
    EXPECT_TRUE(back == again);
}

TYPED_TEST(StreamConformance, HundredConcurrentStreamsEachCarryTheirOwnBytes) {
    auto& io = this->io;
    auto server = this->stack.server;
    constexpr size_t streams = 100;
    std::vector<bytes> sent, back(streams);
    for (size_t i = 0; i < streams; ++i)
        sent.push_back(pattern(20000 + i * 517, static_cast<uint32_t>(100 + i)));
    std::vector<uint64_t> ids;
    std::vector<task> tasks;
    for (size_t i = 0; i < streams; ++i) {
        tasks.push_back([&, i]() -> awaitable<void> {
            auto [ec, s] = co_await this->stack.client->asyncOpenStream();
            EXPECT_FALSE(ec) << ec.message();
            if (ec) co_return;
            ids.push_back(s->id());
            auto [w, r] = co_await exchange(s, sent[i], 4096, 997);
            EXPECT_FALSE(w) << w.message();
            EXPECT_EQ(r.first, asio::error::eof) << r.first.message();
            back[i] = std::move(r.second);
        });
    }
    // The echoes run on their own; the accepting task ends when the last of them has.
    size_t echoing = 0;
    asio::steady_timer allEchoed(io, asio::steady_timer::time_point::max());
    tasks.push_back([&]() -> awaitable<void> {
        for (size_t i = 0; i < streams; ++i) {
            auto [ec, s] = co_await server->asyncAcceptStream();
            EXPECT_FALSE(ec) << ec.message();
            if (ec) break;
            ++echoing;
            asio::co_spawn(io, echo(s), [&](std::exception_ptr error, error_code echoed) {
                if (error) std::rethrow_exception(error);
                EXPECT_FALSE(echoed) << echoed.message();
                if (--echoing == 0) allEchoed.cancel();
            });
        }
        while (echoing > 0) co_await allEchoed.async_wait(useAwaitable);
    });
    run(io, std::move(tasks));
    EXPECT_EQ(echoing, 0u);
    for (size_t i = 0; i < streams; ++i) EXPECT_TRUE(back[i] == sent[i]) << "stream " << i;
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), streams);
}

// The one large transfer per stack (TypeParam::bulkBytes each way, see stream_stacks.hpp):
// both directions of one stream at once, far beyond every first window and buffer, in writes
// and reads of unrelated sizes.
TYPED_TEST(StreamConformance, BulkTransferEachWayAtOnce) {
    constexpr size_t size = TypeParam::bulkBytes;
    const bytes up = pattern(size, 5);
    const bytes down = pattern(size, 6);
    std::pair<error_code, bytes> atServer, atClient;
    error_code clientWrote, serverWrote;
    run(this->io,
        {
            [&]() -> awaitable<void> {
                auto [ec, s] = co_await this->stack.client->asyncOpenStream();
                EXPECT_FALSE(ec) << ec.message();
                if (ec) co_return;
                std::tie(clientWrote, atClient) = co_await exchange(s, up, 1 << 20, 65536);
            },
            [&]() -> awaitable<void> {
                auto [ec, s] = co_await this->stack.server->asyncAcceptStream();
                EXPECT_FALSE(ec) << ec.message();
                if (ec) co_return;
                std::tie(serverWrote, atServer) = co_await exchange(s, down, 100000, 10007);
            },
        },
        std::chrono::seconds(240));
    EXPECT_FALSE(clientWrote) << clientWrote.message();
    EXPECT_FALSE(serverWrote) << serverWrote.message();
    EXPECT_EQ(atServer.first, asio::error::eof) << atServer.first.message();
    EXPECT_EQ(atClient.first, asio::error::eof) << atClient.first.message();
    EXPECT_EQ(atServer.second.size(), size);
    EXPECT_EQ(atClient.second.size(), size);
    EXPECT_TRUE(atServer.second == up);
    EXPECT_TRUE(atClient.second == down);
}

TYPED_TEST(StreamConformance, CancelledWaitsLeaveStreamsAndConnectionUsable) {
    auto client = this->stack.client;
    auto server = this->stack.server;
    // An accept given up while no stream is coming.
    bool acceptGivenUp = false;
    run(this->io, {[&]() -> awaitable<void> {
            auto waits = server->asyncAcceptStream() || giveUp();
            auto outcome = co_await std::move(waits);
            acceptGivenUp = outcome.index() == 1;
        }});
    EXPECT_TRUE(acceptGivenUp);

    // A read given up while nothing is coming; then the stream and the next accept work.
    const bytes sent = pattern(50000, 7);
    bool readGivenUp = false;
    bytes back;
    error_code end;
    run(this->io, {
                      [&]() -> awaitable<void> {
                          auto [ec, s] = co_await client->asyncOpenStream();
                          EXPECT_FALSE(ec) << ec.message();
                          if (ec) co_return;
                          bytes buffer(10);
                          auto waits = s->asyncReadSome(asio::buffer(buffer)) || giveUp();
                          auto outcome = co_await std::move(waits);
                          readGivenUp = outcome.index() == 1;
                          auto [w, r] = co_await exchange(s, sent, 3000, 3000);
                          EXPECT_FALSE(w) << w.message();
                          std::tie(end, back) = std::move(r);
                      },
                      [&]() -> awaitable<void> {
                          auto [ec, s] = co_await server->asyncAcceptStream();
                          EXPECT_FALSE(ec) << ec.message();
                          if (ec) co_return;
                          EXPECT_FALSE(co_await echo(s));
                      },
                  });
    EXPECT_TRUE(readGivenUp);
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_TRUE(back == sent);
}

TYPED_TEST(StreamConformance, ClosingTheConnectionEndsItsStreamsOnBothSides) {
    const auto& errors = TypeParam::errors();
    auto client = this->stack.client;
    auto server = this->stack.server;
    std::optional<error_code> clientRead, clientAccept, clientOpen, serverRead, serverAccept;
    run(this->io,
        {
            [&]() -> awaitable<void> {
                // Waits for a stream the server never opens.
                auto [ec, s] = co_await client->asyncAcceptStream();
                clientAccept = ec;
            },
            [&]() -> awaitable<void> {
                auto [ec, s] = co_await client->asyncOpenStream();
                EXPECT_FALSE(ec) << ec.message();
                if (ec) co_return;
                EXPECT_FALSE(co_await s->asyncWrite(asio::buffer("x", 1)));
                // The answer shows that the peer holds the stream and waits on it.
                uint8_t one = 0;
                auto [answered, n] = co_await s->asyncReadSome(asio::buffer(&one, 1));
                EXPECT_FALSE(answered) << answered.message();
                // Close while our own read waits.
                auto ex = co_await asio::this_coro::executor;
                asio::post(ex, [client] { client->close(); });
                std::tie(clientRead, std::ignore) = co_await s->asyncReadSome(asio::buffer(&one, 1));
                std::tie(clientOpen, std::ignore) = co_await client->asyncOpenStream();
            },
            [&]() -> awaitable<void> {
                auto [ec, s] = co_await server->asyncAcceptStream();
                EXPECT_FALSE(ec) << ec.message();
                if (ec) co_return;
                uint8_t one = 0;
                auto [first, n] = co_await s->asyncReadSome(asio::buffer(&one, 1));
                EXPECT_FALSE(first) << first.message();
                EXPECT_FALSE(co_await s->asyncWrite(asio::buffer("!", 1)));
                std::tie(serverRead, std::ignore) = co_await s->asyncReadSome(asio::buffer(&one, 1));
                std::tie(serverAccept, std::ignore) = co_await server->asyncAcceptStream();
            },
        });
    ASSERT_TRUE(clientRead && clientAccept && clientOpen && serverRead && serverAccept);
    EXPECT_EQ(*clientRead, asio::error::operation_aborted) << clientRead->message();
    EXPECT_EQ(*clientAccept, asio::error::operation_aborted) << clientAccept->message();
    EXPECT_EQ(*clientOpen, errors.openAfterClose) << clientOpen->message();
    EXPECT_EQ(*serverRead, errors.connectionClosedByPeer) << serverRead->message();
    EXPECT_EQ(*serverAccept, errors.acceptAfterPeerClosed) << serverAccept->message();
    EXPECT_TRUE(client->isClosed());
    EXPECT_TRUE(server->isClosed());
}

}  // namespace
}  // namespace p2p::conformance
