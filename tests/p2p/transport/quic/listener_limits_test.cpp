// The QUIC listener's pending-handshake limits against real client Initials that are never
// followed up: one source gets its share of handshakes and no more, and a client from
// another source still connects meanwhile.

#include "p2p/transport/quic/transport.hpp"
#include "tests/p2p/transport/quic/quic_test_util.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <set>

namespace p2p::quic {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

multiaddr quicAddressOf(const asio::ip::udp::endpoint& endpoint) {
    return multiaddr::fromString("/ip4/127.0.0.1/udp/" + std::to_string(endpoint.port()) + "/quic-v1")
        .value();
}

TEST(QuicListener, ASilentSourceGetsItsShareOfHandshakesAndOthersStillConnect) {
    asio::io_context io;
    auto server = makePeer(io);
    auto listened = server.transport->listen(loopbackAny());
    ASSERT_TRUE(listened) << listened.error().message();
    auto listener = *listened;
    const size_t count = config{}.maxPendingHandshakesPerSource + 1;

    // 1. Genuine client Initials, each of its own connection: a client dials a socket of ours
    //    that never answers, and we keep the first datagram of each connection ID.
    config quick = testConfig();
    quick.handshakeTimeout = 1s;
    auto replayed = makePeer(io, quick);
    asio::ip::udp::socket capture(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto captureAddress = quicAddressOf(capture.local_endpoint());
    std::vector<bytes> initials;
    std::set<bytes> connectionIds;
    std::vector<task> tasks;
    for (size_t i = 0; i < count; ++i) {
        tasks.push_back([&]() -> awaitable<void> {
            auto [ec, conn] = co_await replayed.transport->asyncDial(captureAddress, server.id());
            EXPECT_TRUE(ec);
        });
    }
    tasks.push_back([&]() -> awaitable<void> {
        bytes buffer(2048);
        while (initials.size() < count) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await capture.async_receive_from(asio::buffer(buffer), from, useAwaitable);
            if (ec) co_return;
            // A long-header Initial (RFC 9000 section 17.2.2): its destination connection ID
            // length is byte 5.
            if (n < 6 || (buffer[0] & 0xf0) != 0xc0 || n < 6u + buffer[5]) continue;
            bytes id(buffer.begin() + 6, buffer.begin() + 6 + buffer[5]);
            if (connectionIds.insert(id).second)
                initials.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
    });
    run(io, std::move(tasks));
    ASSERT_EQ(initials.size(), count);

    // 2. All of them from one other source, each from its own port, in order: the listener
    //    answers its share and drops the rest.
    const auto target = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                listener->address().port(multiaddrProtocol::udp).value_or(0));
    std::vector<std::unique_ptr<asio::ip::udp::socket>> sources;
    for (size_t i = 0; i < count; ++i) {
        sources.push_back(std::make_unique<asio::ip::udp::socket>(
            io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0)));
        sources.back()->send_to(asio::buffer(initials[i]), target);
    }
    std::vector<bool> answered(count, false);
    tasks.clear();
    for (size_t i = 0; i < count; ++i) {
        tasks.push_back([&, i]() -> awaitable<void> {
            asio::steady_timer timer(io, 2s);
            bytes buffer(2048);
            asio::ip::udp::endpoint from;
            auto either = sources[i]->async_receive_from(asio::buffer(buffer), from, useAwaitable) ||
                          timer.async_wait(useAwaitable);
            auto first = co_await std::move(either);
            answered[i] = first.index() == 0;
        });
    }
    run(io, std::move(tasks));
    for (size_t i = 0; i + 1 < count; ++i) EXPECT_TRUE(answered[i]) << "handshake " << i;
    EXPECT_FALSE(answered[count - 1]) << "over the share of 127.0.0.2";

    // 3. A client from 127.0.0.1 is let in while those handshakes are still pending.
    auto honest = makePeer(io);
    // The dialled connection is kept: dropping it would close it before the listener hands
    // it out.
    connectionPtr dialled, accepted;
    run(io, {
                [&]() -> awaitable<void> {
                    error_code ec;
                    std::tie(ec, dialled) =
                        co_await honest.transport->asyncDial(listener->address(), server.id());
                    EXPECT_FALSE(ec) << ec.message();
                },
                [&]() -> awaitable<void> {
                    auto [ec, conn] = co_await listener->asyncAccept();
                    EXPECT_FALSE(ec) << ec.message();
                    accepted = conn;
                },
            });
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->remotePeer(), honest.id());
}

}  // namespace
}  // namespace p2p::quic
