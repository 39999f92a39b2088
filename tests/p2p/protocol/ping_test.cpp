/*
 * Runs the two halves of ping, asyncPing and asyncServe, against each other or against a scripted
 * partner over an in-memory pipe. Each test spawns one coroutine per side on its own io_context,
 * and results are read only after io.run has returned. Covered are a clean end between payloads,
 * an end in the middle of one, a changed echo and a partner that stops answering.
 */
#include "p2p/protocol/ping/ping.hpp"

#include "tests/support/async_pipe.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <vector>

namespace p2p::ping {
namespace {

struct pingRun {
    std::vector<error_code> pings;
    error_code served;
    // Needed because a default error_code already means success: without this flag, a responder
    // that never finished would look like one that ended cleanly.
    bool serverDone = false;
    error_code tail;  // what the initiator reads after ending its side
};

// Runs `count` pings against the responder over an in-memory pipe, then ends the
// initiator's side and reads what follows.
pingRun runPings(int count, size_t chunk) {
    asio::io_context io;
    auto [a, b] = testing::makePipe(io, chunk);
    pingRun run;
    // co_spawn is given the lambda itself, not a coroutine already started from it, and keeps it
    // alive while it runs, so captures are fine here. run may be captured by reference because
    // io.run finishes before it is returned.
    asio::co_spawn(
        io,
        [&run, b = b]() -> awaitable<void> {
            run.served = co_await asyncServe(*b);
            run.serverDone = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&run, count, a = a]() -> awaitable<void> {
            for (int i = 0; i < count; ++i) {
                auto [ec, rtt] = co_await asyncPing(*a);
                run.pings.push_back(ec);
                EXPECT_GE(rtt.count(), 0);
            }
            // Ending the write side after whole payloads is what lets asyncServe return. The
            // responder coroutine above does not close its own side, so the eof read next has to
            // come from asyncServe.
            co_await a->asyncCloseWrite();
            std::array<uint8_t, 1> byte{};
            auto [ec, n] = co_await a->asyncReadSome(asio::buffer(byte));
            run.tail = ec;
        },
        asio::detached);
    io.run();
    return run;
}

TEST(Ping, EchoesEveryPayloadThenEndsCleanlyInEverySplit) {
    // 1 and 5 force a payload to be put together from several reads, and 5 does not divide 32, so
    // chunk edges drift from payload edges. SIZE_MAX leaves the writes unsplit.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{32}, SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        auto run = runPings(3, chunk);
        ASSERT_EQ(run.pings.size(), 3u);
        for (auto& ec : run.pings) EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(run.serverDone);
        EXPECT_FALSE(run.served) << run.served.message();
        EXPECT_EQ(run.tail, asio::error::eof);
    }
}

TEST(Ping, InitiatorThatSendsNothingEndsCleanly) {
    auto run = runPings(0, SIZE_MAX);
    EXPECT_TRUE(run.serverDone);
    // An end before the first byte counts as an end between payloads, not as a truncated one.
    EXPECT_FALSE(run.served);
    EXPECT_EQ(run.tail, asio::error::eof);
}

TEST(Ping, ResponderRejectsAPayloadCutShort) {
    // Sizes on either side of a 32-byte payload: two stop within the first payload, two within the
    // second.
    for (size_t sent : {size_t{1}, size_t{31}, size_t{33}, size_t{63}}) {
        SCOPED_TRACE(sent);
        asio::io_context io;
        auto [a, b] = testing::makePipe(io);
        error_code served;
        std::vector<uint8_t> echoed;
        asio::co_spawn(
            io,
            [&, b = b]() -> awaitable<void> {
                served = co_await asyncServe(*b);
                // Once asyncServe has failed, the test ends this side itself, so that the
                // initiator's read loop gets its end of stream.
                if (served) co_await b->asyncCloseWrite();
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&, sent, a = a]() -> awaitable<void> {
                std::vector<uint8_t> bytes(sent, 0x5a);
                co_await a->asyncWrite(asio::buffer(bytes));
                co_await a->asyncCloseWrite();
                std::array<uint8_t, 64> buffer{};
                while (true) {
                    auto [ec, n] = co_await a->asyncReadSome(asio::buffer(buffer));
                    // Stored before ec is looked at, so bytes that arrive together with an error
                    // still count.
                    echoed.insert(echoed.end(), buffer.begin(),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(n));
                    if (ec) break;
                }
            },
            asio::detached);
        io.run();
        EXPECT_EQ(served, make_error_code(errc::truncatedPayload));
        // The integer division rounds down to whole payloads: 31 / 32 * 32 is 0 and 63 / 32 * 32
        // is 32. Complete payloads are echoed even when a later one is cut short.
        EXPECT_EQ(echoed.size(), sent / payloadSize * payloadSize);
    }
}

TEST(Ping, InitiatorDetectsAWrongEcho) {
    asio::io_context io;
    auto [a, b] = testing::makePipe(io);
    error_code result;
    asio::co_spawn(
        io,
        [b = b]() -> awaitable<void> {
            std::array<uint8_t, payloadSize> buffer{};
            co_await asyncReadExact(*b, asio::buffer(buffer));
            // One flipped bit inside an echo of the right length, so only a comparison of the
            // content can notice it.
            buffer[17] ^= 1;
            co_await b->asyncWrite(asio::buffer(buffer));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&result, a = a]() -> awaitable<void> {
            auto [ec, rtt] = co_await asyncPing(*a);
            result = ec;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(result, make_error_code(errc::payloadMismatch));
}

TEST(Ping, InitiatorReportsAResponderThatHangsUp) {
    asio::io_context io;
    auto [a, b] = testing::makePipe(io);
    error_code result;
    asio::co_spawn(
        io,
        [b = b]() -> awaitable<void> {
            // Takes just part of the payload and then hangs up without a reply, so the initiator
            // is left waiting for its echo and must report eof, not a mismatch.
            std::array<uint8_t, 4> buffer{};
            co_await asyncReadExact(*b, asio::buffer(buffer));
            co_await b->asyncCloseWrite();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&result, a = a]() -> awaitable<void> {
            auto [ec, rtt] = co_await asyncPing(*a);
            result = ec;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(result, asio::error::eof);
}

}  // namespace
}  // namespace p2p::ping
