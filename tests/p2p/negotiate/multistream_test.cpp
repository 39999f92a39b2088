/*
 * Tests multistream protocol negotiation, both the message encoding and the full exchange between
 * two sides. The negotiate helper runs asyncSelect and asyncNegotiate as coroutines on one
 * io_context, joined by an in-memory pipe, and returns what each side concluded. The decoder is
 * also fed bytes directly, and the responder is given a peer that announces the wrong version.
 */
#include "p2p/negotiate/multistream.hpp"

#include "tests/support/async_pipe.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace p2p::multistream {
namespace {

using namespace std::string_literals;

struct outcome {
    error_code ec;
    std::string protocol;
    // Tells a finished side from one left waiting: io.run() returns once no work remains, even if
    // a coroutine never got to its end.
    bool done = false;
};

// Runs initiator and responder against each other over an in-memory pipe.
std::pair<outcome, outcome> negotiate(std::vector<std::string> offered, std::vector<std::string> supported,
                                      size_t chunk = SIZE_MAX) {
    asio::io_context io;
    auto [a, b] = testing::makePipe(io, chunk);
    outcome initiator, responder;
    asio::co_spawn(
        io,
        [&, a = a]() -> awaitable<void> {
            auto [ec, p] = co_await asyncSelect(*a, offered);
            initiator = {ec, p, true};
            // Closing on failure ends the other side's wait for a further proposal.
            if (ec) a->close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, b = b]() -> awaitable<void> {
            auto [ec, p] = co_await asyncNegotiate(*b, [&](std::string_view proposal) {
                return std::find(supported.begin(), supported.end(), proposal) != supported.end();
            });
            responder = {ec, p, true};
            if (ec) b->close();
        },
        asio::detached);
    // Both coroutines refer to this function's locals, so they have to run before it returns.
    io.run();
    return {initiator, responder};
}

TEST(Multistream, MessagesMatchTheSpecBytes) {
    // The length prefix counts the newline: 2 characters plus 1 gives 3, and 18 plus 1 gives 19,
    // or 0x13.
    EXPECT_EQ(encodeMessage("na"), "\x03na\n"s);
    EXPECT_EQ(encodeMessage("/multistream/1.0.0"), "\x13/multistream/1.0.0\n"s);
}

TEST(Multistream, SelectsTheFirstSupportedProtocolInEverySplit) {
    for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        auto [i, r] = negotiate({"/tls/1.0.0", "/noise"}, {"/noise"}, chunk);
        ASSERT_TRUE(i.done && r.done);
        EXPECT_FALSE(i.ec) << i.ec.message();
        EXPECT_EQ(i.protocol, "/noise");
        EXPECT_EQ(r.protocol, "/noise");
    }
}

TEST(Multistream, NoCommonProtocolFailsBothSides) {
    auto [i, r] = negotiate({"/a", "/b"}, {"/c"});
    EXPECT_EQ(i.ec, make_error_code(errc::noCommonProtocol));
    // Only the initiator knows that its offers ran out; the responder merely sees the exchange
    // end, so no particular error is required.
    EXPECT_TRUE(r.ec);
}

TEST(Multistream, DecoderRejectsHostileInput) {
    struct {
        const char* name;
        // A std::string with an explicit length, since the zero length case is a single NUL byte.
        // The too large prefix decodes as 1 + 8 * 128 = 1025.
        std::string bytes;
        decodeStatus expected;
    } cases[] = {
        {"missing newline", "\x02na"s, decodeStatus::malformed},
        {"zero length", "\x00"s, decodeStatus::malformed},
        {"too large", "\x81\x08"s + std::string(1025, 'a'), decodeStatus::tooLarge},
        {"truncated body", "\x05/abc"s, decodeStatus::incomplete},
        {"overlong varint", std::string(10, '\xff'), decodeStatus::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decoded d;
        auto span = std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(decodeMessage(span, d), c.expected);
    }
}

TEST(Multistream, ResponderRejectsAPeerThatIsNotMultistream) {
    asio::io_context io;
    auto [a, b] = testing::makePipe(io);
    error_code result;
    asio::co_spawn(
        io,
        [a = a]() -> awaitable<void> {
            std::string bogus = encodeMessage("/multistream/2.0.0");
            co_await a->asyncWrite(asio::buffer(bogus));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, b = b]() -> awaitable<void> {
            // Accepts whatever is proposed, so the failure can only come from the version header.
            auto [ec, p] = co_await asyncNegotiate(*b, [](std::string_view) { return true; });
            result = ec;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(result, make_error_code(errc::notMultistream));
}

}  // namespace
}  // namespace p2p::multistream
