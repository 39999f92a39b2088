/*
 * Runs parseWsAddress over two tables of multiaddr texts: forms a dialler can use, with the exact
 * target each must yield, and forms it must turn down. Every text first goes through
 * multiaddr::fromString, so the rows are well-formed multiaddrs and the verdict under test is the
 * WebSocket parser's own. No socket is opened and no name is resolved.
 */
#include "p2p/transport/websocket/ws_address.hpp"

#include "p2p/transport/websocket/errors.hpp"

#include <gtest/gtest.h>

namespace p2p::ws {
namespace {

struct goodCase {
    const char* address;
    const char* host;
    // An IP literal sets both family flags whatever its own family; only /dns4 and /dns6 clear
    // one, restricting which addresses the name may resolve to.
    bool isName, v4, v6;
    // Without a /tcp part the port comes from the scheme: 80 for /ws, 443 for /wss or /tls/ws.
    uint16_t port;
    bool secure;
    // Empty for plain dials and for IP literals without /sni. A secure dial by name uses that name
    // unless /sni overrides it, as in the last row: example.com is dialled, other.example.org is
    // asked for.
    const char* serverName;
    const char* hostHeader;
    // Normalised tail without host or port: /wss comes back as /tls/ws, while an explicit /sni
    // part is kept.
    const char* suffix;
};

TEST(WsAddress, ReadsEveryDialableForm) {
    const goodCase cases[] = {
        {"/ip4/192.0.2.7/tcp/1234/ws", "192.0.2.7", false, true, true, 1234, false, "", "192.0.2.7:1234",
         "/ws"},
        {"/ip4/192.0.2.7/ws", "192.0.2.7", false, true, true, 80, false, "", "192.0.2.7:80", "/ws"},
        {"/ip4/192.0.2.7/tls/ws", "192.0.2.7", false, true, true, 443, true, "", "192.0.2.7:443", "/tls/ws"},
        {"/ip4/192.0.2.7/wss", "192.0.2.7", false, true, true, 443, true, "", "192.0.2.7:443", "/tls/ws"},
        {"/ip4/192.0.2.7/tcp/1234/wss", "192.0.2.7", false, true, true, 1234, true, "", "192.0.2.7:1234",
         "/tls/ws"},
        {"/ip6/2001:db8::1/tcp/8080/ws", "2001:db8::1", false, true, true, 8080, false, "",
         "[2001:db8::1]:8080", "/ws"},
        {"/ip4/192.0.2.7/tcp/1234/tls/sni/foo.example.com/ws", "192.0.2.7", false, true, true, 1234, true,
         "foo.example.com", "192.0.2.7:1234", "/tls/sni/foo.example.com/ws"},
        {"/dns/example.com/wss", "example.com", true, true, true, 443, true, "example.com", "example.com:443",
         "/tls/ws"},
        {"/dns4/example.com/tcp/8443/tls/ws", "example.com", true, true, false, 8443, true, "example.com",
         "example.com:8443", "/tls/ws"},
        {"/dns6/example.com/tcp/8000/ws", "example.com", true, false, true, 8000, false, "",
         "example.com:8000", "/ws"},
        {"/dns/example.com/tcp/443/tls/sni/other.example.org/ws", "example.com", true, true, true, 443, true,
         "other.example.org", "example.com:443", "/tls/sni/other.example.org/ws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto t = parseWsAddress(multiaddr::fromString(c.address).value());
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->isName, c.isName);
        EXPECT_EQ(t->v4, c.v4);
        EXPECT_EQ(t->v6, c.v6);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->secure, c.secure);
        EXPECT_EQ(t->serverName, c.serverName);
        EXPECT_EQ(t->hostHeader(), c.hostHeader);
        EXPECT_EQ(t->suffix(), c.suffix);
    }
}

TEST(WsAddress, RefusesWhatItCannotDial) {
    // Each row breaks one rule, such as port 0, /sni without /tls, /tls followed by /wss, a
    // doubled /ws, anything after /ws, or no host.
    const char* cases[] = {
        "/ip4/192.0.2.7/tcp/1234",
        "/ip4/192.0.2.7/udp/1234/ws",
        "/ip4/192.0.2.7/tcp/0/ws",
        "/ip4/192.0.2.7/tcp/1234/sni/foo.example.com/ws",
        "/ip4/192.0.2.7/tcp/1234/tls",
        "/ip4/192.0.2.7/tcp/1234/tls/wss",
        "/ip4/192.0.2.7/tcp/1234/ws/ws",
        "/ip4/192.0.2.7/tcp/1234/ws/tls",
        "/ip4/192.0.2.7/tcp/1234/tls/sni/foo.example.com",
        "/ip4/192.0.2.7/tcp/1234/ws/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
        "/ip4/192.0.2.7/tcp/1234/ws/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
        "/ip4/192.0.2.7/udp/1234/quic-v1",
        "/dnsaddr/example.com/ws",
        "/tcp/1234/ws",
        "/ws",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto address = multiaddr::fromString(text);
        ASSERT_TRUE(address) << address.error().message();
        auto t = parseWsAddress(*address);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error(), make_error_code(errc::unsupportedAddress));
    }
    // An empty multiaddr must be refused too; which error it gives is left open.
    EXPECT_FALSE(parseWsAddress(multiaddr()));
}

}  // namespace
}  // namespace p2p::ws
