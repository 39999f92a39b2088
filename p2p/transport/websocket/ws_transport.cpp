#include "p2p/transport/websocket/ws_transport.hpp"

#include "p2p/transport/tcp/tcp_address.hpp"
#include "p2p/transport/websocket/errors.hpp"
#include "p2p/transport/websocket/ws_address.hpp"
#include "p2p/transport/websocket/ws_connection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <type_traits>

namespace p2p::ws {

namespace {

using steadyClock = std::chrono::steady_clock;
using endpointList = std::vector<asio::ip::tcp::endpoint>;

error_code timedOutAsAsio(error_code ec) {
    return ec == beast::error::timeout ? asio::error::timed_out : ec;
}

// The endpoints of the target's host: its IP address, or what its name resolves to in the
// families the address allows.
awaitable<std::tuple<error_code, endpointList>> resolve(executor ex, wsTarget t,
                                                        steadyClock::time_point deadline) {
    endpointList out;
    if (!t.isName) {
        error_code ec;
        auto ip = asio::ip::make_address(t.host, ec);
        if (!ec) out.emplace_back(ip, t.port);
        co_return std::tuple{ec, out};
    }
    // The resolver has no time limit of its own; the timer cancels it. The handler holds it
    // weakly: the timer's destruction at our return runs the handler after the resolver is gone.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([weak = std::weak_ptr(resolver)](error_code ec) {
        if (auto r = weak.lock(); r && !ec) r->cancel();
    });
    auto [ec, results] = co_await resolver->async_resolve(t.host, std::to_string(t.port), useAwaitable);
    timer.cancel();
    if (ec == asio::error::operation_aborted && steadyClock::now() >= deadline) ec = asio::error::timed_out;
    if (ec) co_return std::tuple{ec, out};
    for (const auto& r : results) {
        auto ip = r.endpoint().address();
        if ((ip.is_v4() && t.v4) || (ip.is_v6() && t.v6)) out.push_back(r.endpoint());
    }
    if (out.empty()) ec = asio::error::host_not_found;
    co_return std::tuple{ec, out};
}

// 1. TCP connect to the first endpoint that answers
// 2. for TLS: SNI, then the handshake checking the certificate chain and name
// 3. the HTTP upgrade (RFC 6455 §4.1), then binary messages both ways
template <class Conn>
awaitable<error_code> handshake(std::shared_ptr<Conn> conn, wsTarget t, endpointList endpoints,
                                steadyClock::time_point deadline) {
    auto& ws = conn->websocket();
    auto& tcp = beast::get_lowest_layer(ws);
    tcp.expires_at(deadline);
    auto [cec, remote] = co_await tcp.async_connect(endpoints, useAwaitable);
    if (cec) co_return timedOutAsAsio(cec);
    error_code ignored;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);

    if constexpr (std::is_same_v<Conn, secureWsConnection>) {
        auto& tls = ws.next_layer();
        // RFC 6066 §3: SNI carries host names only, never an IP address literal.
        if (!t.serverName.empty() && SSL_set_tlsext_host_name(tls.native_handle(), t.serverName.c_str()) != 1)
            co_return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.set_verify_callback(
            asio::ssl::host_name_verification(t.serverName.empty() ? t.host : t.serverName));
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, useAwaitable);
        if (hec) co_return timedOutAsAsio(hec);
    }

    // From here the WebSocket's own timer rules; the TCP stream's must be off (Beast's rule).
    tcp.expires_never();
    auto remaining = deadline - steadyClock::now();
    if (remaining <= steadyClock::duration::zero()) co_return error_code(asio::error::timed_out);
    beast::websocket::stream_base::timeout limits{};
    limits.handshake_timeout = remaining;
    limits.idle_timeout = beast::websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(maxMessageSize);
    auto [wec] = co_await ws.async_handshake(t.hostHeader(), "/", useAwaitable);
    if (wec) co_return timedOutAsAsio(wec);

    // The close handshake Beast runs when the peer sends a close frame gets a bounded wait.
    limits.handshake_timeout = std::chrono::seconds(5);
    ws.set_option(limits);
    ws.binary(true);
    ws.auto_fragment(false);

    auto local = tcp.socket().local_endpoint(ignored);
    auto suffix = multiaddr::fromString(t.suffix()).value();
    conn->setAddresses(tcp::toMultiaddr(local).encapsulate(suffix),
                       tcp::toMultiaddr(remote).encapsulate(suffix));
    co_return error_code{};
}

}  // namespace

result<std::shared_ptr<websocketTransport>> websocketTransport::create(executor ex, upgraderPtr up,
                                                                       config options) {
    std::shared_ptr<asio::ssl::context> tls;
    try {
        tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    error_code ec;
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    for (const auto& pem : options.extraTrustAnchors) {
        if (ec) break;
        tls->add_certificate_authority(asio::buffer(pem), ec);
    }
    if (!ec) tls->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return ec;
    return std::make_shared<websocketTransport>(std::move(ex), std::move(up), std::move(options),
                                                std::move(tls));
}

websocketTransport::websocketTransport(executor ex, upgraderPtr up, config options,
                                       std::shared_ptr<asio::ssl::context> tls)
    : ex_(std::move(ex)), upgrader_(std::move(up)), options_(std::move(options)), tls_(std::move(tls)) {}

bool websocketTransport::canDial(const multiaddr& address) const {
    return parseWsAddress(address).has_value();
}

result<listenerPtr> websocketTransport::listen(const multiaddr&) {
    return make_error_code(errc::listenUnsupported);
}

awaitable<std::tuple<error_code, std::shared_ptr<rawConnection>>> websocketTransport::asyncDialRaw(
    multiaddr address) {
    auto self = shared_from_this();
    auto deadline = steadyClock::now() + options_.dialTimeout;
    auto target = parseWsAddress(address);
    if (!target) co_return std::tuple{target.error(), std::shared_ptr<rawConnection>()};
    auto [rec, endpoints] = co_await resolve(ex_, *target, deadline);
    if (rec) co_return std::tuple{rec, std::shared_ptr<rawConnection>()};

    std::shared_ptr<rawConnection> raw;
    error_code ec;
    if (target->secure) {
        // The system's roots are read on the first secure dial: reading them takes tens of
        // milliseconds, which every host would otherwise pay at start-up.
        if (!systemRootsLoaded_) {
            error_code lec;
            tls_->set_default_verify_paths(lec);
            if (lec) co_return std::tuple{lec, std::shared_ptr<rawConnection>()};
            systemRootsLoaded_ = true;
        }
        auto conn = std::make_shared<secureWsConnection>(ex_, *tls_);
        conn->keepTlsContext(tls_);
        raw = conn;
        ec = co_await handshake(conn, *target, endpoints, deadline);
    } else {
        auto conn = std::make_shared<plainWsConnection>(ex_);
        raw = conn;
        ec = co_await handshake(conn, *target, endpoints, deadline);
    }
    if (ec) {
        raw->close();
        co_return std::tuple{ec, std::shared_ptr<rawConnection>()};
    }
    co_return std::tuple{error_code{}, raw};
}

awaitable<std::tuple<error_code, connectionPtr>> websocketTransport::asyncDial(multiaddr address,
                                                                               peerId expected) {
    auto self = shared_from_this();
    auto [ec, raw] = co_await asyncDialRaw(std::move(address));
    if (ec) co_return std::tuple{ec, connectionPtr()};
    co_return co_await upgrader_->asyncUpgradeOutbound(raw, std::move(expected));
}

}  // namespace p2p::ws
