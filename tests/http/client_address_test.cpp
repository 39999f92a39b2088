/*
 * Checks how a client is identified, first as a counting key made from an address, then as the
 * address behind a request that may have come through a proxy. Both tests walk a table, and
 * SCOPED_TRACE names the row that failed. Requests are built in memory with their peer set as
 * text, so no socket is opened.
 */
#include "src/http/client_address.hpp"

#include "src/http/request.hpp"

#include <gtest/gtest.h>

namespace moravine::http {
namespace {

namespace asio = boost::asio;

TEST(ClientAddress, KeysCountIPv4HostsAndIPv6Networks) {
    // An IPv6 key keeps the first 64 bits: 2001:db8:1:2:3:4:5:6 and 2001:db8:1:2::ffff share one,
    // 2001:db8:1:3::1 does not. An IPv4-mapped address must count as its IPv4 host.
    const std::pair<const char*, const char*> cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& [address, key] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(clientKey(asio::ip::make_address(address)), key);
    }
}

TEST(ClientAddress, ForwardedForIsBelievedFromTheTrustedProxyOnly) {
    const auto proxy = asio::ip::make_address("10.0.0.1");
    struct caseT {
        const char* name;
        const char* peer;
        std::vector<const char*> forwarded;  // X-Forwarded-For fields in order
        bool trust;
        const char* expected;
    };
    // The rightmost hop wins because a proxy appends the address it saw, while earlier entries may
    // be the client's own invention. An unparsable hop falls back to the peer.
    const caseT cases[] = {
        {"no proxy configured", "10.0.0.1:5000", {"198.51.100.1"}, false, "10.0.0.1"},
        {"peer is not the proxy", "192.0.2.9:5000", {"198.51.100.1"}, true, "192.0.2.9"},
        {"proxy, one hop", "10.0.0.1:5000", {"198.51.100.1"}, true, "198.51.100.1"},
        {"proxy, last hop wins", "10.0.0.1:5000", {"203.0.113.5, 198.51.100.1"}, true, "198.51.100.1"},
        {"proxy, last field wins", "10.0.0.1:5000", {"203.0.113.5", " 198.51.100.1 "}, true, "198.51.100.1"},
        {"proxy, IPv6 hop", "10.0.0.1:5000", {"2001:db8::7"}, true, "2001:db8::7"},
        {"proxy, no header", "10.0.0.1:5000", {}, true, "10.0.0.1"},
        {"proxy, garbage", "10.0.0.1:5000", {"unknown"}, true, "10.0.0.1"},
        {"IPv6 peer", "[2001:db8::1]:443", {}, false, "2001:db8::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::beast::http::fields headers;
        // insert keeps earlier fields of the same name, where set would replace them and lose the
        // two-field row.
        for (const char* value : c.forwarded) headers.insert("X-Forwarded-For", value);
        auto r = request::make("GET", "/", 11, headers);
        ASSERT_TRUE(r);
        r->setRemoteAddress(c.peer);
        auto found = clientAddress(*r, c.trust ? std::optional(proxy) : std::nullopt);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->to_string(), c.expected);
    }
}

}  // namespace
}  // namespace moravine::http
