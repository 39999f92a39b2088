#include "p2p/transport/tcp/tcp_listener.hpp"

#include "p2p/core/spawn.hpp"
#include "p2p/transport/tcp/tcp_address.hpp"
#include "p2p/transport/tcp/tcp_connection.hpp"

namespace p2p::tcp {

tcpListener::tcpListener(asio::ip::tcp::acceptor acceptor, upgraderPtr up, size_t maxPending,
                         size_t maxPendingPerSource, size_t backlog)
    : acceptor_(std::move(acceptor)),
      upgrader_(std::move(up)),
      address_(toMultiaddr(acceptor_.local_endpoint())),
      port_(acceptor_.local_endpoint().port()),
      pending_(maxPending, maxPendingPerSource),
      ready_(acceptor_.get_executor(), backlog) {}

void tcpListener::start() {
    spawnLogged(
        acceptor_.get_executor(), [self = shared_from_this()] { return self->acceptLoop(); },
        "tcp accept loop");
}

awaitable<void> tcpListener::acceptLoop() {
    auto self = shared_from_this();
    while (!closed_) {
        auto [ec, socket] = co_await acceptor_.async_accept(useAwaitable);
        if (ec == asio::error::operation_aborted || closed_) break;
        if (ec) continue;  // e.g. the peer reset before accept; keep serving
        error_code eec;
        auto local = socket.local_endpoint(eec);
        auto remote = socket.remote_endpoint(eec);
        // Closed at once when over a limit: the client sees the refusal instead of waiting out
        // a handshake that will never be served.
        if (eec || !pending_.tryAdd(remote.address())) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        spawnLogged(acceptor_.get_executor(), upgradeOne(std::move(socket), local, remote),
                    "tcp inbound upgrade");
    }
}

awaitable<void> tcpListener::upgradeOne(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint local,
                                        asio::ip::tcp::endpoint remote) {
    auto self = shared_from_this();
    auto raw = std::make_shared<tcpConnection>(std::move(socket), toMultiaddr(local), toMultiaddr(remote));
    auto [uec, conn] = co_await upgrader_->asyncUpgradeInbound(raw);
    pending_.remove(remote.address());
    if (uec) co_return;
    if (closed_ || !ready_.try_send(error_code{}, conn)) conn->close();  // backlog full: shed load
}

awaitable<std::tuple<error_code, connectionPtr>> tcpListener::asyncAccept() {
    auto self = shared_from_this();
    auto [ec, conn] = co_await ready_.async_receive(useAwaitable);
    if (ec) co_return std::tuple{error_code(asio::error::operation_aborted), connectionPtr()};
    co_return std::tuple{error_code{}, conn};
}

void tcpListener::close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    // Connections that completed their handshakes but were never taken end here.
    while (ready_.try_receive([](error_code, connectionPtr conn) {
        if (conn) conn->close();
    })) {
    }
    ready_.close();
}

}  // namespace p2p::tcp
