/*
 * Accepts TCP sockets, upgrades each in a coroutine of its own, and queues the finished
 * connections for asyncAccept(). A slow peer therefore delays its own upgrade and not the accept
 * loop. `pending_` decides which handshakes may run, and `handshaking_` maps their ids to
 * connections so that an evicted one can be closed. The listener must be held by a shared_ptr
 * before start() is called.
 */
#include "p2p/transport/tcp/tcp_listener.hpp"

#include "p2p/core/spawn.hpp"
#include "p2p/transport/tcp/tcp_address.hpp"
#include "p2p/transport/tcp/tcp_connection.hpp"

namespace p2p::tcp {

// The acceptor must already be bound, since the address and port are read from it here; with port
// 0 they show the port the system chose.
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
        // `closed_` is tested again because close() may have run while this coroutine was
        // suspended.
        if (ec == asio::error::operation_aborted || closed_) break;
        if (ec) continue;  // e.g. the peer reset before accept; keep serving
        error_code eec;
        auto local = socket.local_endpoint(eec);
        auto remote = socket.remote_endpoint(eec);
        // Closed at once when over its source's share: the client sees the refusal instead of
        // waiting out a handshake that will never be served.
        std::optional<pendingHandshakes::admission> admitted;
        if (!eec) admitted = pending_.tryAdd(remote.address());
        // Empty when the peer's address could not be read as well as when tryAdd refused.
        if (!admitted) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (admitted->evicted) {
            auto oldest = handshaking_.find(*admitted->evicted);
            if (oldest != handshaking_.end()) {
                // Its upgrade fails on the closed socket and unwinds on its own.
                if (auto raw = oldest->second.lock()) raw->close();
                handshaking_.erase(oldest);
            }
        }
        std::shared_ptr<rawConnection> raw =
            std::make_shared<tcpConnection>(std::move(socket), toMultiaddr(local), toMultiaddr(remote));
        // Registered before the upgrade is spawned, since upgradeOne erases the entry when it
        // ends. The map holds no strong reference, which is why eviction has to lock it.
        handshaking_.emplace(admitted->admitted, raw);
        spawnLogged(acceptor_.get_executor(), upgradeOne(std::move(raw), admitted->admitted),
                    "tcp inbound upgrade");
    }
}

awaitable<void> tcpListener::upgradeOne(std::shared_ptr<rawConnection> raw, pendingHandshakes::id handshake) {
    auto self = shared_from_this();
    auto [uec, conn] = co_await upgrader_->asyncUpgradeInbound(std::move(raw));
    // Released before the result is examined, so a failed upgrade gives its slot back too.
    pending_.remove(handshake);
    handshaking_.erase(handshake);
    if (uec) co_return;
    // try_send does not wait, so a full backlog cannot hold this coroutine. An upgrade that
    // finishes after close() is caught by `closed_`.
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
    // Ends a waiting asyncAccept(), which reports operation_aborted.
    ready_.close();
}

}  // namespace p2p::tcp
