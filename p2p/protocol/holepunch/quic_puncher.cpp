/*
 * Sends random datagrams as the server and dials as the client, both through the one QUIC
 * transport. asyncPunch picks the path by role: the client gets the dial's own result, while the
 * server stays in sendPackets until the attempt finishes and gets no connection from it. The host
 * is held weakly and asked only for its bound addresses.
 */
#include "p2p/protocol/holepunch/quic_puncher.hpp"

#include "p2p/transport/quic/address.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>

namespace p2p::holepunch {

quicPuncher::quicPuncher(std::weak_ptr<asyncHost> host, std::shared_ptr<quic::quicTransport> transport)
    : host_(std::move(host)), transport_(std::move(transport)), random_(std::random_device{}()) {}

bool quicPuncher::handles(const multiaddr& address) const {
    return quic::isQuicAddress(address);
}

bool quicPuncher::ready() const {
    auto host = host_.lock();
    if (!host) return false;
    for (const auto& address : host->boundAddresses())
        if (quic::isQuicAddress(address)) return true;
    return false;
}

awaitable<std::tuple<error_code, connectionPtr>> quicPuncher::asyncPunch(
    multiaddr address, peerId peer, role r, std::shared_ptr<punchAttempt> attempt) {
    auto self = shared_from_this();
    if (r == role::client) co_return co_await transport_->asyncDial(std::move(address), std::move(peer));
    // The packet loop has no successful end, so the code it returns means that the train has
    // stopped, not that the punch failed.
    auto ec = co_await sendPackets(std::move(address), std::move(attempt));
    co_return std::tuple{ec, connectionPtr()};
}

awaitable<error_code> quicPuncher::sendPackets(multiaddr address, std::shared_ptr<punchAttempt> attempt) {
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // The action shares ownership of the timer because it stays registered until the attempt ends.
    // If the attempt is already over, it runs at once and the loop is not entered.
    attempt->onFinish([timer] { timer->cancel(); });
    std::uniform_int_distribution<int> interval(static_cast<int>(minInterval.count()),
                                                static_cast<int>(maxInterval.count()));
    std::uniform_int_distribution<int> byte(0, 255);
    std::array<uint8_t, packetSize> payload{};
    while (!attempt->finished()) {
        for (auto& b : payload) b = static_cast<uint8_t>(byte(random_));
        // A lost packet is no failure: the next one follows within 200 ms.
        (void)transport_->sendDatagram(address, payload);
        timer->expires_after(std::chrono::milliseconds(interval(random_)));
        auto [ec] = co_await timer->async_wait(useAwaitable);
        if (ec) break;
    }
    co_return error_code(asio::error::operation_aborted);
}

}  // namespace p2p::holepunch
