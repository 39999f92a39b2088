/*
 * Runs asyncSplice between in-memory pipes and checks what arrives at the outer ends. Bytes
 * written to x pass through a, the splice and b to y, and back the other way. Every test spawns
 * its coroutines on one io_context, and nothing moves until that context is run or polled, so
 * results are read only afterwards. The tests cover orderly half-closes, a broken connection, and
 * a blocked writer that must hold back reading.
 */
#include "p2p/protocol/relay/splice.hpp"

#include "tests/support/async_pipe.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace p2p::relay {
namespace {

// A stream whose writes wait until the test opens the gate, and which counts what is read
// from it: it shows how much the splice takes in while it cannot pass bytes on.
class gatedStream : public byteStream {
public:
    // The timer's expiry is the largest time point, so in practice a wait on it ends only through
    // cancel().
    gatedStream(asio::io_context& io, std::shared_ptr<byteStream> inner)
        : inner_(std::move(inner)), gate_(io, asio::steady_timer::time_point::max()) {}

    executor getExecutor() override { return inner_->getExecutor(); }
    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await inner_->asyncReadSome(buffer);
        // Counted before the error is looked at, so bytes delivered together with an error are
        // included.
        readBytes += n;
        co_return ioResult{ec, n};
    }
    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override {
        // A cancelled wait is the normal wake-up, so its error is dropped and the flag decides.
        // The loop sends a write back to waiting if the gate was shut again before it resumed.
        while (!open_) {
            auto [ec] = co_await gate_.async_wait(useAwaitable);
            (void)ec;
        }
        co_return co_await inner_->asyncWrite(buffer);
    }
    awaitable<error_code> asyncCloseWrite() override { return inner_->asyncCloseWrite(); }
    void close() override { inner_->close(); }

    void shut() { open_ = false; }
    void open() {
        // Both steps are needed: cancel() wakes only writes already waiting, while the flag lets
        // later writes pass without waiting.
        open_ = true;
        gate_.cancel();
    }
    size_t readBytes = 0;

private:
    std::shared_ptr<byteStream> inner_;
    asio::steady_timer gate_;
    bool open_ = true;
};

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    // Seed 1 gives 1, 8, 15 and so on. The values repeat every 256 bytes, so neighbouring bytes
    // differ, and streams with different seeds differ from their first byte.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 7 + seed) & 0xff);
    return out;
}

awaitable<std::tuple<error_code, std::vector<uint8_t>>> readAll(std::shared_ptr<byteStream> s) {
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    while (true) {
        auto [ec, n] = co_await s->asyncReadSome(asio::buffer(buffer));
        // Bytes are kept before the error is checked, so data arriving with the final error is not
        // lost. End of file is reported as success; another error is returned along with what was
        // read before it.
        out.insert(out.end(), buffer, buffer + n);
        if (ec) co_return std::tuple{ec == asio::error::eof ? error_code{} : ec, std::move(out)};
    }
}

// Two pipes joined by a splice: x <-> (a | splice | b) <-> y.
struct joined {
    // Declared first so that it is destroyed last, after the streams built on it.
    asio::io_context io;
    std::shared_ptr<byteStream> x, a, b, y;
    std::optional<spliceResult> result;

    explicit joined(size_t chunk = SIZE_MAX) {
        std::tie(x, a) = testing::makePipe(io, chunk);
        std::tie(b, y) = testing::makePipe(io, chunk);
    }
    void start(size_t bufferSize = 2048) {
        asio::co_spawn(
            io,
            [](joined* j, size_t size) -> awaitable<void> {
                // The object and size come in as parameters because those are copied into the
                // coroutine frame; lambda captures would die with the temporary closure. The raw
                // pointer requires this object to stay in place until io has finished running.
                j->result = co_await asyncSplice(j->a, j->b, size);
            }(this, bufferSize),
            asio::detached);
    }
};

TEST(RelaySplice, CarriesBothDirectionsAndPassesEachEndOn) {
    for (size_t chunk : {size_t{1}, size_t{1000}, SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        joined j(chunk);
        j.start();
        // Both sizes exceed the 2048-byte splice buffer, so each direction takes many rounds:
        // 300000 bytes need at least 147. The two lengths differ, so swapped aToB and bToA counts
        // would show.
        auto forward = pattern(chunk == 1 ? 5000 : 300000, 1);
        auto backward = pattern(chunk == 1 ? 3000 : 200000, 2);
        std::vector<uint8_t> atY, atX;
        error_code yEc, xEc;
        asio::co_spawn(
            j.io,
            [](std::shared_ptr<byteStream> x, const std::vector<uint8_t>* data) -> awaitable<void> {
                co_await x->asyncWrite(asio::buffer(*data));
                co_await x->asyncCloseWrite();
            }(j.x, &forward),
            asio::detached);
        // y answers only after x has ended its side: the half-close arrived, and the other
        // direction still flows.
        asio::co_spawn(
            j.io,
            [](std::shared_ptr<byteStream> y, const std::vector<uint8_t>* data, std::vector<uint8_t>* got,
               error_code* ec) -> awaitable<void> {
                std::tie(*ec, *got) = co_await readAll(y);
                co_await y->asyncWrite(asio::buffer(*data));
                co_await y->asyncCloseWrite();
            }(j.y, &backward, &atY, &yEc),
            asio::detached);
        // x reads in a coroutine of its own, independent of its writing.
        asio::co_spawn(
            j.io,
            [](std::shared_ptr<byteStream> x, std::vector<uint8_t>* got, error_code* ec) -> awaitable<void> {
                std::tie(*ec, *got) = co_await readAll(x);
            }(j.x, &atX, &xEc),
            asio::detached);
        j.io.run();
        EXPECT_FALSE(yEc);
        EXPECT_FALSE(xEc);
        EXPECT_TRUE(atY == forward);
        EXPECT_TRUE(atX == backward);
        // run() returns when no work is left, so a missing result means the splice did not
        // complete.
        ASSERT_TRUE(j.result);
        EXPECT_FALSE(j.result->ec) << j.result->ec.message();
        EXPECT_EQ(j.result->aToB, forward.size());
        EXPECT_EQ(j.result->bToA, backward.size());
    }
}

TEST(RelaySplice, AResetOnOneSideResetsTheOther) {
    joined j;
    j.start();
    error_code yEc;
    std::vector<uint8_t> atY;
    asio::co_spawn(
        j.io,
        [](std::shared_ptr<byteStream> x) -> awaitable<void> {
            std::vector<uint8_t> some(100, 7);
            co_await x->asyncWrite(asio::buffer(some));
            // Closing without asyncCloseWrite() first is what makes this a break instead of an
            // orderly end.
            x->close();
        }(j.x),
        asio::detached);
    asio::co_spawn(
        j.io,
        [](std::shared_ptr<byteStream> y, std::vector<uint8_t>* got, error_code* ec) -> awaitable<void> {
            std::tie(*ec, *got) = co_await readAll(y);
        }(j.y, &atY, &yEc),
        asio::detached);
    j.io.run();
    ASSERT_TRUE(j.result);
    // The splice must report the break too. The bytes in atY are not compared, so the test leaves
    // open how many of the 100 got through.
    EXPECT_TRUE(j.result->ec);
    // y never sees an orderly end: the connection broke.
    EXPECT_EQ(yEc, asio::error::connection_reset);
}

TEST(RelaySplice, ASlowWriterSideStopsTheReadingWithinOneBuffer) {
    asio::io_context io;
    auto [x, aInner] = testing::makePipe(io);
    auto [bInner, y] = testing::makePipe(io);
    auto a = std::make_shared<gatedStream>(io, aInner);
    auto b = std::make_shared<gatedStream>(io, bInner);
    // Shut before the splice is spawned, so that even its first write towards y is held.
    b->shut();
    std::optional<spliceResult> result;
    asio::co_spawn(
        io,
        [](std::shared_ptr<byteStream> a, std::shared_ptr<byteStream> b, std::optional<spliceResult>* out)
            -> awaitable<void> { *out = co_await asyncSplice(a, b, 2048); }(a, b, &result),
        asio::detached);
    // 1048576 bytes, or 512 full buffers, so a splice that kept on reading would go far past the
    // limit checked below.
    auto data = pattern(1 << 20, 5);
    asio::co_spawn(
        io,
        [](std::shared_ptr<byteStream> x, const std::vector<uint8_t>* d) -> awaitable<void> {
            co_await x->asyncWrite(asio::buffer(*d));
            co_await x->asyncCloseWrite();
        }(x, &data),
        asio::detached);
    // Run until nothing can move: the splice holds one buffer and waits on the writer.
    io.poll();
    // Clears the stopped state poll() leaves if it runs out of work; in that state the later run()
    // would return at once.
    io.restart();
    EXPECT_LE(a->readBytes, 2048u);
    // Without this, a splice that had not started reading would satisfy the upper limit as well.
    EXPECT_GT(a->readBytes, 0u);

    std::vector<uint8_t> atY;
    error_code yEc;
    asio::co_spawn(
        io,
        [](std::shared_ptr<byteStream> y, std::vector<uint8_t>* got, error_code* ec) -> awaitable<void> {
            std::tie(*ec, *got) = co_await readAll(y);
            // y sends nothing, so closing it is what ends the direction from b to a, which would
            // otherwise go on waiting for data.
            y->close();
        }(y, &atY, &yEc),
        asio::detached);
    b->open();
    io.run();
    // The bytes held back at the gate must come out complete and in order once it opens.
    EXPECT_TRUE(atY == data);
    EXPECT_FALSE(yEc);
}

}  // namespace
}  // namespace p2p::relay
