/*
 * Connects from our listening port to a peer that dials us at the same time, then secures the
 * connection in the given role. asyncPunch repeats asyncDialOnce while dials are refused or reset,
 * and passes the connected socket to the upgrader as initiator or responder. Dialling, waiting and
 * upgrading each register their own cancel action, so ending the attempt cuts short whichever is
 * running. Shared flags turn the dial and upgrade actions into no-ops once their phase is over.
 */
#include "p2p/protocol/holepunch/tcp_puncher.hpp"

#include "p2p/core/log.hpp"
#include "p2p/host/errors.hpp"
#include "p2p/transport/tcp/tcp_address.hpp"
#include "p2p/transport/tcp/tcp_connection.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

namespace p2p::holepunch {

namespace {

// While a punched socket is unproven it closes with a reset rather than a FIN: a closed
// attempt then leaves no TIME_WAIT on the 4-tuple, which the next attempt needs again.
void abortiveClose(int fd, bool on) {
    // Linger on with a zero timeout makes close() drop unsent data and send the reset; off brings
    // back the ordinary close.
    linger l{on ? 1 : 0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

tcpPuncher::tcpPuncher(std::weak_ptr<asyncHost> host, upgraderPtr up)
    : host_(std::move(host)), upgrader_(std::move(up)) {}

bool tcpPuncher::handles(const multiaddr& address) const {
    return tcp::toEndpoint(address).has_value();
}

bool tcpPuncher::ready() const {
    return listenPort(true) != 0 || listenPort(false) != 0;
}

// Returns the first bound port of the wanted address family, or 0 if there is none or the host is
// gone. Families are kept apart because a socket must be bound in the family of the address it
// dials.
unsigned short tcpPuncher::listenPort(bool v4) const {
    auto host = host_.lock();
    if (!host) return 0;
    for (const auto& address : host->boundAddresses()) {
        auto ep = tcp::toEndpoint(address);
        if (ep && ep->address().is_v4() == v4) return ep->port();
    }
    return 0;
}

awaitable<std::tuple<error_code, connectionPtr>> tcpPuncher::asyncPunch(
    multiaddr address, peerId peer, role r, std::shared_ptr<punchAttempt> attempt) {
    auto self = shared_from_this();
    auto remote = tcp::toEndpoint(address);
    if (!remote) co_return std::tuple{error_code(asio::error::address_family_not_supported), connectionPtr()};
    unsigned short port = listenPort(remote->address().is_v4());
    // From any other port the NAT would map a flow the peer never heard of.
    if (port == 0)
        co_return std::tuple{make_error_code(boost::system::errc::address_not_available), connectionPtr()};
    if (attempt->finished())
        co_return std::tuple{error_code(asio::error::operation_aborted), connectionPtr()};

    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<asio::ip::tcp::socket> socket;
    error_code cec;
    auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(firstRedialDelay);
    for (int dial = 1;; ++dial) {
        std::tie(cec, socket) = co_await asyncDialOnce(*remote, port, attempt);
        P2P_LOG(holepunch, "tcp punch dial {}/{} to {} from port {}: {}", dial, maxDials, address.toString(),
                port, cec ? cec.message() : std::string("connected"));
        // Only a refusal says "too early": anything else will not change by dialling again.
        bool early = cec == asio::error::connection_refused || cec == asio::error::connection_reset;
        if (!early || dial == maxDials || attempt->finished()) break;
        auto timer = std::make_shared<asio::steady_timer>(ex, delay);
        // Each redial leaves another action behind in the attempt; cancelling a timer that has
        // already fired does nothing.
        attempt->onFinish([timer] { timer->cancel(); });
        auto [wec] = co_await timer->async_wait(useAwaitable);
        if (wec || attempt->finished()) {
            cec = asio::error::operation_aborted;
            break;
        }
        // With a first delay d, the waits after dials 1, 2 and 3 are d, 2d and 4d, as far as
        // maxDials allows. The last dial is followed by no wait.
        delay *= 2;
    }
    if (!cec && attempt->finished()) cec = asio::error::operation_aborted;
    if (cec) co_return std::tuple{cec, connectionPtr()};
    error_code lec;
    auto local = socket->local_endpoint(lec);
    if (lec) co_return std::tuple{lec, connectionPtr()};
    // Read before the socket is moved into the connection, since a moved-from socket no longer has
    // the descriptor. It is needed again once the upgrade has succeeded.
    int fd = socket->native_handle();
    auto raw = std::make_shared<tcp::tcpConnection>(std::move(*socket), tcp::toMultiaddr(local), address);
    // The upgrader is not given the attempt, so closing the raw connection is the way to break off
    // a handshake. The weak pointer keeps the registered action from holding the connection alive.
    std::weak_ptr<tcp::tcpConnection> weakRaw = raw;
    auto upgrading = std::make_shared<bool>(true);
    attempt->onFinish([weakRaw, upgrading] {
        if (!*upgrading) return;
        if (auto conn = weakRaw.lock()) conn->close();
    });

    error_code uec;
    connectionPtr conn;
    if (r == role::client) {
        std::tie(uec, conn) = co_await upgrader_->asyncUpgradeOutbound(raw, peer);
    } else {
        // The peer is the initiator here and the upgrader does not know whom to expect: the
        // check comes after.
        std::tie(uec, conn) = co_await upgrader_->asyncUpgradeInbound(raw);
        if (!uec && conn->remotePeer() != peer) {
            conn->close();
            conn.reset();
            uec = make_error_code(hostErrc::wrongPeer);
        }
    }
    *upgrading = false;
    if (uec) co_return std::tuple{uec, connectionPtr()};
    // The peer is authenticated now, so a later close should end the stream in the normal way and
    // not discard data still on its way out.
    abortiveClose(fd, false);
    co_return std::tuple{error_code{}, conn};
}

awaitable<std::tuple<error_code, std::shared_ptr<asio::ip::tcp::socket>>> tcpPuncher::asyncDialOnce(
    asio::ip::tcp::endpoint remote, unsigned short port, std::shared_ptr<punchAttempt> attempt) {
    auto self = shared_from_this();
    using result = std::tuple<error_code, std::shared_ptr<asio::ip::tcp::socket>>;
    auto socket = std::make_shared<asio::ip::tcp::socket>(co_await asio::this_coro::executor);
    error_code ec;
    socket->open(remote.protocol(), ec);
    // Must come before the bind, because our listener already occupies this port.
    if (!ec) tcp::setReusePort(*socket, ec);
    if (!ec) {
        auto any = remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                            : asio::ip::address(asio::ip::address_v6::any());
        socket->bind({any, port}, ec);
    }
    if (ec) co_return result{ec, nullptr};
    abortiveClose(socket->native_handle(), true);

    auto connecting = std::make_shared<bool>(true);
    // Closing the socket makes a pending connect complete with an error. The action owns a share
    // of the socket, so it remains valid even if it runs after this coroutine has returned.
    attempt->onFinish([socket, connecting] {
        if (!*connecting) return;
        error_code ignored;
        socket->close(ignored);
    });
    auto [cec] = co_await socket->async_connect(remote, useAwaitable);
    *connecting = false;
    if (cec) {
        error_code ignored;
        socket->close(ignored);
        co_return result{cec, nullptr};
    }
    co_return result{error_code{}, socket};
}

}  // namespace p2p::holepunch
