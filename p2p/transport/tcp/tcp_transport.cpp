/*
 * Turns multiaddresses into connected TCP sockets and listeners. A dial gathers endpoints from an
 * IP address or a name lookup, tries them one after another through connectFrom, and returns the
 * first that connects as a raw connection, which asyncDial then passes to the upgrader. listen
 * records each listener in listeners_, and later dials read that list to choose their local port,
 * so a dial made before listen leaves from an ephemeral port. When no target connects, the caller
 * gets the error of the last one tried.
 */
#include "p2p/transport/tcp/tcp_transport.hpp"

#include "p2p/core/log.hpp"
#include "p2p/transport/tcp/tcp_address.hpp"
#include "p2p/transport/tcp/tcp_connection.hpp"
#include "p2p/transport/tcp/tcp_listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

namespace p2p::tcp {

template <class Socket>
void setReusePort(Socket& socket, error_code& ec) {
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return;
    int one = 1;
    // This option is set through the native handle rather than Asio, so a failure has to be
    // fetched from errno and wrapped by hand.
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        ec = error_code(errno, boost::system::system_category());
}
// The template's body lives in this source file, so other files can link only against the types
// instantiated here; a new socket type needs its own line.
template void setReusePort(asio::ip::tcp::socket&, error_code&);
template void setReusePort(asio::ip::tcp::acceptor&, error_code&);

namespace {

// "/dns4/host/tcp/P" and friends: the host, the port and which families may answer.
struct dnsTarget {
    std::string host;
    std::string port;
    bool v4 = true, v6 = true;
};

// Works on the address text. "/dns4/example.com/tcp/4001" leaves "example.com/tcp/4001" after the
// prefix; "/tcp/" is found at 11, so the host is the first 11 characters and the port starts at
// 16. Anything after the port, as in "/tcp/443/wss", leaves a slash in it and gives nullopt, so
// canDial declines such an address.
std::optional<dnsTarget> dnsTargetOf(const multiaddr& address) {
    std::string text = address.toString();
    for (std::string_view proto : {"/dns4/", "/dns6/", "/dns/"}) {
        if (text.rfind(proto, 0) != 0) continue;
        auto rest = text.substr(proto.size());
        auto slash = rest.find("/tcp/");
        if (slash == std::string::npos) return std::nullopt;
        dnsTarget t{rest.substr(0, slash), rest.substr(slash + 5)};
        if (t.port.empty() || t.port.find('/') != std::string::npos) return std::nullopt;
        t.v4 = proto != "/dns6/";
        t.v6 = proto != "/dns4/";
        return t;
    }
    return std::nullopt;
}

}  // namespace

tcpTransport::tcpTransport(executor ex, upgraderPtr up) : ex_(std::move(ex)), upgrader_(std::move(up)) {}

bool tcpTransport::canDial(const multiaddr& address) const {
    return toEndpoint(address).has_value() || dnsTargetOf(address).has_value();
}

bool tcpTransport::canListen(const multiaddr& address) const {
    // Stricter than canDial: listen binds a literal IP endpoint and resolves no names.
    return toEndpoint(address).has_value();
}

// Makes one attempt at one endpoint. dialTimeout covers this attempt alone, so a name with three
// silent addresses can take 30 seconds. A localPort of 0 skips the bind and lets the kernel pick
// the port.
awaitable<std::tuple<error_code, asio::ip::tcp::socket>> tcpTransport::connectFrom(
    asio::ip::tcp::endpoint remote, unsigned short localPort) {
    asio::ip::tcp::socket socket(ex_);
    error_code ec;
    socket.open(remote.protocol(), ec);
    if (!ec) setReusePort(socket, ec);
    if (!ec && localPort != 0) {
        // The wildcard address must be of the remote's family, because the socket was opened for
        // that family and a bind to the other would fail.
        auto any = remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                            : asio::ip::address(asio::ip::address_v6::any());
        socket.bind({any, localPort}, ec);
    }
    if (ec) co_return std::tuple{ec, std::move(socket)};

    asio::steady_timer timer(ex_, dialTimeout);
    bool timedOut = false;
    timer.async_wait([&](error_code tec) {
        // Cancelling the timer also runs this handler, with an error set; only a real expiry may
        // cancel the connect.
        if (tec) return;
        timedOut = true;
        error_code ignored;
        socket.cancel(ignored);
    });
    auto [cec] = co_await socket.async_connect(remote, useAwaitable);
    timer.cancel();
    // The cancelled connect reports operation_aborted. Renaming it lets asyncDialRaw tell a
    // timeout from a local port problem.
    if (timedOut) cec = asio::error::timed_out;
    co_return std::tuple{cec, std::move(socket)};
}

awaitable<std::tuple<error_code, std::shared_ptr<rawConnection>>> tcpTransport::asyncDialRaw(
    multiaddr address) {
    // Keeps the transport, and with it ex_ and listeners_, alive while the coroutine is suspended.
    auto self = shared_from_this();
    std::vector<asio::ip::tcp::endpoint> targets;
    if (auto ep = toEndpoint(address)) {
        targets.push_back(*ep);
    } else if (auto dns = dnsTargetOf(address)) {
        asio::ip::tcp::resolver resolver(ex_);
        auto [rec, results] = co_await resolver.async_resolve(dns->host, dns->port, useAwaitable);
        if (rec) co_return std::tuple{rec, std::shared_ptr<rawConnection>()};
        for (const auto& r : results) {
            auto ip = r.endpoint().address();
            // The lookup itself is not limited to a family, so a /dns4 name that also has IPv6
            // addresses loses them here. If nothing remains, the dial ends with
            // address_family_not_supported.
            if ((ip.is_v4() && dns->v4) || (ip.is_v6() && dns->v6)) targets.push_back(r.endpoint());
        }
    }
    if (targets.empty())
        co_return std::tuple{error_code(asio::error::address_family_not_supported),
                             std::shared_ptr<rawConnection>()};

    error_code last = asio::error::host_not_found;
    for (const auto& remote : targets) {
        // Leave from a listening port of the same family when we have one; fall back to an
        // ephemeral port if the kernel refuses (e.g. that 4-tuple is already taken).
        unsigned short reuse = 0;
        // Closed-over listeners are held weakly, so those already destroyed are skipped. With
        // several of the right family, the one added last gives the port.
        for (const auto& weak : listeners_) {
            auto l = std::dynamic_pointer_cast<tcpListener>(weak.lock());
            if (!l) continue;
            auto ep = toEndpoint(l->address());
            if (ep && ep->address().is_v4() == remote.address().is_v4()) reuse = l->port();
        }
        auto [ec, socket] = co_await connectFrom(remote, reuse);
        // A timeout or a refusal comes from the far side or the path, so another local port would
        // not help; other errors may stem from the reused port and earn one more try.
        if (ec && reuse != 0 && ec != asio::error::timed_out && ec != asio::error::connection_refused) {
            P2P_LOG(transport, "tcp dial {} from port {} failed ({}); trying an ephemeral port",
                    toMultiaddr(remote).toString(), reuse, ec.message());
            std::tie(ec, socket) = co_await connectFrom(remote, 0);
        }
        if (ec) {
            P2P_LOG(transport, "tcp dial {} failed: {}", toMultiaddr(remote).toString(), ec.message());
            last = ec;
            continue;
        }
        error_code lec;
        auto local = socket.local_endpoint(lec);
        // Without a local endpoint the connection's local address cannot be filled in, so this
        // socket is dropped and the next target tried.
        if (lec) {
            last = lec;
            continue;
        }
        std::shared_ptr<rawConnection> raw =
            std::make_shared<tcpConnection>(std::move(socket), toMultiaddr(local), toMultiaddr(remote));
        co_return std::tuple{error_code{}, raw};
    }
    co_return std::tuple{last, std::shared_ptr<rawConnection>()};
}

awaitable<std::tuple<error_code, connectionPtr>> tcpTransport::asyncDial(multiaddr address, peerId expected) {
    auto self = shared_from_this();
    auto [ec, raw] = co_await asyncDialRaw(address);
    if (ec) co_return std::tuple{ec, connectionPtr()};
    co_return co_await upgrader_->asyncUpgradeOutbound(raw, std::move(expected));
}

result<listenerPtr> tcpTransport::listen(const multiaddr& address) {
    auto ep = toEndpoint(address);
    if (!ep) return error_code(asio::error::address_family_not_supported);
    asio::ip::tcp::acceptor acceptor(ex_);
    error_code ec;
    // Bind before SO_REUSEPORT is on: the kernel then refuses a port that any other socket
    // holds (another process's listener too, which SO_REUSEPORT would silently share). Set
    // after the bind, the option still lets our own dials leave from this port, and the port
    // stays held throughout, so no other process can slip in between.
    acceptor.open(ep->protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first failure for the log
    // and the caller.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*ep, ec);
    if (!ec) setReusePort(acceptor, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        P2P_LOG(transport, "tcp listen on {} failed: {}", address.toString(), ec.message());
        return ec;
    }
    auto l = std::make_shared<tcpListener>(std::move(acceptor), upgrader_, maxPendingUpgrades,
                                           maxPendingUpgradesPerSource, acceptBacklog);
    l->start();
    // Stored as a weak pointer: the caller's listenerPtr decides how long the listener lives, and
    // this entry only lends its port to dials.
    listeners_.push_back(l);
    return listenerPtr(l);
}

}  // namespace p2p::tcp
