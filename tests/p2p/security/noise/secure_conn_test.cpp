/*
 * Tests secureConn, the encrypted byte stream used after a handshake, with two connections joined
 * by an in-memory pipe. The channel struct keys both ends directly, so no handshake runs, and its
 * run method drives the test coroutines on one io_context until all are done. Some tests let two
 * secureConns talk, while others write or read raw bytes at B's end of the pipe to see the frames
 * themselves or to send bad ones. They cover transfer, batching, end of stream, errors and
 * closing.
 */
#include "p2p/security/noise/secure_conn.hpp"

#include "p2p/security/noise/errors.hpp"
#include "tests/support/async_pipe.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <random>
#include <vector>

namespace p2p::noise {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

cipherKey testKey(uint8_t seed) {
    cipherKey key;
    key.fill(seed);
    return key;
}

// Same arguments, same bytes: tests call this again to get the expected data.
bytes pattern(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Counts the writes that reach the raw stream, to see how frames are batched.
class countingStream : public byteStream {
public:
    explicit countingStream(std::shared_ptr<byteStream> inner) : inner_(std::move(inner)) {}
    executor getExecutor() override { return inner_->getExecutor(); }
    awaitable<ioResult> asyncReadSome(asio::mutable_buffer b) override { return inner_->asyncReadSome(b); }
    awaitable<error_code> asyncWrite(asio::const_buffer b) override {
        // Noted before the inner write runs, so a write that fails is counted as well.
        writes.push_back(b.size());
        return inner_->asyncWrite(b);
    }
    awaitable<error_code> asyncCloseWrite() override { return inner_->asyncCloseWrite(); }
    void close() override { inner_->close(); }
    std::vector<size_t> writes;

private:
    std::shared_ptr<byteStream> inner_;
};

// Two ends of a Noise channel over an in-memory pipe, keyed as a handshake would key them,
// plus the raw ends for tests that play a misbehaving peer.
struct channel {
    asio::io_context io;
    // Tests that use rawB directly leave b idle, as two readers on one end would take bytes from
    // each other.
    std::shared_ptr<byteStream> rawA, rawB;
    std::shared_ptr<countingStream> countedA;
    std::shared_ptr<secureConn> a, b;

    explicit channel(size_t chunk = SIZE_MAX) {
        std::tie(rawA, rawB) = testing::makePipe(io, chunk);
        countedA = std::make_shared<countingStream>(rawA);
        // The first cipher sends and the second receives. A sends with key 1 and B receives with
        // it, while key 2 serves the other direction, so the two lists must stay mirrored.
        a = std::make_shared<secureConn>(countedA,
                                         transportCiphers{cipherState(testKey(1)), cipherState(testKey(2))},
                                         peerId(), peerId(), nullptr);
        b = std::make_shared<secureConn>(rawB,
                                         transportCiphers{cipherState(testKey(2)), cipherState(testKey(1))},
                                         peerId(), peerId(), nullptr);
    }

    // Runs the tasks to completion. A guard closes every stream after 20 s so a bug fails
    // the test instead of hanging it.
    void run(std::vector<std::function<awaitable<void>()>> tasks) {
        size_t remaining = tasks.size();
        asio::steady_timer guard(io, 20s);
        bool timedOut = false;
        guard.async_wait([&](error_code ec) {
            // An error here means the timer was cancelled because all tasks finished, so it is not
            // a timeout.
            if (ec) return;
            timedOut = true;
            a->close();
            b->close();
        });
        for (auto& task : tasks) {
            // The coroutine refers to locals of this method. They outlive it because io.run()
            // below does not return while work is pending.
            asio::co_spawn(
                io,
                [&, task]() -> awaitable<void> {
                    co_await task();
                    // The last task to finish cancels the timer. Without that, io.run() would wait
                    // out the full 20 seconds. The plain counter needs no lock since one thread
                    // runs everything.
                    if (--remaining == 0) guard.cancel();
                },
                asio::detached);
        }
        io.run();
        EXPECT_FALSE(timedOut);
    }
};

// Reads until the stream reports an error, and a normal end counts as one, so callers must check
// `end` to tell them apart. The pointer is taken by value to keep the stream alive while the
// coroutine is suspended.
awaitable<bytes> readAll(std::shared_ptr<byteStream> s, size_t readSize, error_code& end) {
    bytes out, buffer(readSize);
    while (true) {
        auto [ec, n] = co_await s->asyncReadSome(asio::buffer(buffer));
        // Appended before the error check, so bytes that arrive together with an error are kept.
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
        if (ec) {
            end = ec;
            co_return out;
        }
    }
}

TEST(NoiseSecureConn, EchoesInBothDirections) {
    for (size_t chunk : {size_t{1}, size_t{5}, SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        channel c(chunk);
        bytes gotA, gotB;
        c.run({[&]() -> awaitable<void> {
                   auto ec = co_await c.a->asyncWrite(asio::buffer("ping", 4));
                   EXPECT_FALSE(ec);
                   // The size of this vector sets how much the exact read waits for, so it has to
                   // be set first.
                   gotA.resize(4);
                   ec = co_await asyncReadExact(*c.a, asio::buffer(gotA));
                   EXPECT_FALSE(ec) << ec.message();
               },
               [&]() -> awaitable<void> {
                   gotB.resize(4);
                   auto ec = co_await asyncReadExact(*c.b, asio::buffer(gotB));
                   EXPECT_FALSE(ec) << ec.message();
                   ec = co_await c.b->asyncWrite(asio::buffer(gotB));
                   EXPECT_FALSE(ec);
               }});
        EXPECT_EQ(gotB, (bytes{'p', 'i', 'n', 'g'}));
        EXPECT_EQ(gotA, gotB);
    }
}

TEST(NoiseSecureConn, LargeTransfersBothWaysAtOnce) {
    // Over 1 MiB each way, written in uneven pieces and read in uneven buffers, so frames,
    // batches and reads all cut each other at odd places; then an orderly close each way.
    auto fromA = pattern(3 * (1 << 20) + 5, 1);
    auto fromB = pattern((1 << 20) + 77, 2);
    channel c(100003);
    bytes gotA, gotB;
    error_code endA, endB;
    // Captures nothing, so the coroutine does not depend on the lambda object. The data is held by
    // reference and must live until run returns.
    auto writer = [](std::shared_ptr<byteStream> s, const bytes& data, size_t piece) -> awaitable<void> {
        for (size_t at = 0; at < data.size(); at += piece) {
            auto ec =
                co_await s->asyncWrite(asio::buffer(data.data() + at, std::min(piece, data.size() - at)));
            EXPECT_FALSE(ec) << ec.message();
        }
        auto ec = co_await s->asyncCloseWrite();
        EXPECT_FALSE(ec);
    };
    // Reading and writing run at the same time on both connections, so this also shows that the
    // two directions do not disturb each other.
    c.run({[&]() -> awaitable<void> { co_await writer(c.a, fromA, 400000); },
           [&]() -> awaitable<void> { co_await writer(c.b, fromB, 70001); },
           [&]() -> awaitable<void> { gotB = co_await readAll(c.b, 65536 + 13, endB); },
           [&]() -> awaitable<void> { gotA = co_await readAll(c.a, 1000, endA); }});
    // A plain eof, and not truncatedFrame, shows that the close fell on a frame boundary.
    EXPECT_EQ(endA, asio::error::eof);
    EXPECT_EQ(endB, asio::error::eof);
    EXPECT_TRUE(gotB == fromA);
    EXPECT_TRUE(gotA == fromB);
}

TEST(NoiseSecureConn, BatchesSeveralFramesPerRawWrite) {
    channel c;
    // Nine full frames and one byte more, which needs a tenth frame.
    auto data = pattern(9 * maxPlaintextSize + 1);
    bytes raw;
    error_code end;
    c.run({[&]() -> awaitable<void> {
               EXPECT_FALSE(co_await c.a->asyncWrite(asio::buffer(data)));
               EXPECT_FALSE(co_await c.a->asyncCloseWrite());
           },
           [&]() -> awaitable<void> { raw = co_await readAll(c.rawB, 1 << 20, end); }});
    // Ten frames: two full batches of four, then two frames.
    size_t full = lengthPrefixSize + maxMessageSize;
    EXPECT_EQ(c.countedA->writes,
              (std::vector<size_t>{4 * full, 4 * full, full + lengthPrefixSize + 1 + tagLength}));
    // Each frame adds 18 bytes to the plaintext, so ten frames add 180.
    EXPECT_EQ(raw.size(), 10 * (lengthPrefixSize + tagLength) + data.size());
}

// Plays a peer that sends `wire` as raw bytes to a secureConn, then ends its side.
struct hostileOutcome {
    // The error that ended A's reading. The writeAfter field is the result of a write tried after
    // that, and rawPeerRead is what the raw end sees when it waits for A.
    error_code readError;
    bytes delivered;
    error_code writeAfter;
    error_code rawPeerRead;
};

hostileOutcome feedRaw(const bytes& wire, bool endStream) {
    channel c;
    hostileOutcome out;
    c.run({[&]() -> awaitable<void> {
               EXPECT_FALSE(co_await c.rawB->asyncWrite(asio::buffer(wire)));
               // With the stream left open, an error on A's side must come from the frames
               // themselves and not from the end of input.
               if (endStream) {
                   EXPECT_FALSE(co_await c.rawB->asyncCloseWrite());
               }
               // Wait for whatever happens to the raw stream from the other side.
               bytes scratch(16);
               auto [ec, n] = co_await c.rawB->asyncReadSome(asio::buffer(scratch));
               out.rawPeerRead = ec;
           },
           [&]() -> awaitable<void> {
               out.delivered = co_await readAll(c.a, 4096, out.readError);
               out.writeAfter = co_await c.a->asyncWrite(asio::buffer("x", 1));
               // After a clean end of input the write can succeed, and A is then still open, so it
               // is closed here. A failed write needs no such step.
               if (!out.writeAfter) c.a->close();
           }});
    return out;
}

// Every call starts a new cipher, so the caller must pass the frame's position in the stream as
// the nonce: 0 for the first, 1 for the second.
bytes sealFor(uint8_t keySeed, const bytes& plaintext, uint64_t nonce = 0) {
    cipherState cipher(testKey(keySeed));
    cipher.setNonce(nonce);
    frameSealer sealer(std::move(cipher));
    size_t consumed = 0;
    auto frames = sealer.seal(plaintext, consumed);
    // There is only one seal call, so the plaintext has to fit into a single batch.
    EXPECT_TRUE(frames && consumed == plaintext.size());
    return bytes(frames->begin(), frames->end());
}

TEST(NoiseSecureConn, BadFramesCloseTheConnection) {
    // B's sending key is testKey(2): frames sealed with it are what A expects.
    auto good = sealFor(2, pattern(40));
    auto tampered = good;
    // Byte 20 is in the ciphertext, which fills bytes 2 to 41, so the length is still right.
    tampered[20] ^= 0x10;
    auto withGoodFirst = good;
    // Sealed with nonce 1 as the second frame must be, so the flipped tag byte is its only fault.
    auto second = sealFor(2, pattern(10), 1);
    second.back() ^= 1;
    withGoodFirst.insert(withGoodFirst.end(), second.begin(), second.end());
    bytes tooShort = {0x00, 0x05, 1, 2, 3, 4, 5};
    struct {
        const char* name;
        bytes wire;
        // Plaintext bytes the reader gets before the error. A good first frame still delivers its
        // 40.
        size_t delivered;
        errc expected;
    } cases[] = {
        {"tampered ciphertext", tampered, 0, errc::decryptFailed},
        {"wrong key", sealFor(9, pattern(40)), 0, errc::decryptFailed},
        {"replayed nonce",
         [&] {
             auto w = good;
             w.insert(w.end(), good.begin(), good.end());
             return w;
         }(),
         40, errc::decryptFailed},
        {"good frame then a forged one", withGoodFirst, 40, errc::decryptFailed},
        {"length below the tag size", tooShort, 0, errc::frameTooShort},
        {"largest length of garbage",
         [] {
             bytes w = {0xff, 0xff};
             w.resize(2 + 65535, 0x33);
             return w;
         }(),
         0, errc::decryptFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = feedRaw(c.wire, false);
        EXPECT_EQ(out.readError, make_error_code(c.expected));
        EXPECT_EQ(out.delivered.size(), c.delivered);
        // A bad incoming frame ends the sending direction too, not just reading.
        EXPECT_TRUE(out.writeAfter);
        // The raw stream was closed under the peer.
        EXPECT_TRUE(out.rawPeerRead);
    }
}

TEST(NoiseSecureConn, EndOfStreamInsideAFrameIsATruncation) {
    auto good = sealFor(2, pattern(40));
    // The whole frame is 2 + 40 + 16 = 58 bytes. Keeping 1 cuts inside the length prefix, keeping
    // 2 cuts right after it, and keeping 57 drops the last tag byte.
    for (size_t keep : {size_t{1}, size_t{2}, good.size() - 1}) {
        SCOPED_TRACE(keep);
        auto out = feedRaw(bytes(good.begin(), good.begin() + static_cast<long>(keep)), true);
        EXPECT_EQ(out.readError, make_error_code(errc::truncatedFrame));
    }
    auto whole = feedRaw(good, true);
    // The same stream end after a complete frame is an ordinary eof, so the position of the cut
    // decides the error.
    EXPECT_EQ(whole.readError, asio::error::eof);
    EXPECT_EQ(whole.delivered, pattern(40));
}

TEST(NoiseSecureConn, CloseAbortsAPendingRead) {
    channel c;
    error_code readEc, writeEc;
    // The reading task has to stay first in the list, because the second one closes the connection
    // and the read must already be waiting by then.
    c.run({[&]() -> awaitable<void> {
               bytes buffer(10);
               auto [ec, n] = co_await c.a->asyncReadSome(asio::buffer(buffer));
               readEc = ec;
               writeEc = co_await c.a->asyncWrite(asio::buffer(buffer));
           },
           [&]() -> awaitable<void> {
               // Runs once the read above is parked on the pipe.
               c.a->close();
               co_return;
           }});
    EXPECT_EQ(readEc, asio::error::operation_aborted);
    EXPECT_EQ(writeEc, asio::error::operation_aborted);
}

TEST(NoiseSecureConn, CloseEndsReadingEvenWithBufferedPlaintext) {
    channel c;
    size_t first = 0;
    error_code afterClose;
    // The temporary vector lives until the whole co_await expression is done, so the buffer stays
    // valid during the write.
    c.run({[&]() -> awaitable<void> { EXPECT_FALSE(co_await c.b->asyncWrite(asio::buffer(pattern(100)))); },
           [&]() -> awaitable<void> {
               bytes buffer(10);
               // Takes 10 of the 100 bytes in the frame, which leaves 90 already decrypted for the
               // next read.
               auto [ec, n] = co_await c.a->asyncReadSome(asio::buffer(buffer));
               EXPECT_FALSE(ec);
               first = n;
               c.a->close();
               std::tie(afterClose, n) = co_await c.a->asyncReadSome(asio::buffer(buffer));
           }});
    EXPECT_EQ(first, 10u);
    // The remaining 90 bytes are not handed out after close, even though no more input would be
    // needed for them.
    EXPECT_EQ(afterClose, asio::error::operation_aborted);
}

TEST(NoiseSecureConn, EmptyOperationsDoNothing) {
    channel c;
    c.run({[&]() -> awaitable<void> {
        EXPECT_FALSE(co_await c.a->asyncWrite(asio::const_buffer()));
        // Nothing was ever sent to A, so a read that waited for data would hang until the guard
        // fires. An empty buffer must return at once.
        auto [ec, n] = co_await c.a->asyncReadSome(asio::mutable_buffer());
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 0u);
    }});
    // No frame goes out for an empty write, not even one holding only a tag.
    EXPECT_TRUE(c.countedA->writes.empty());
}

}  // namespace
}  // namespace p2p::noise
