/*
 * Checks multiaddr's two forms, text read by fromString and binary read by fromBytes, and that
 * they convert into each other. Parsing gives an address or a multiaddrErrc, and the tables pin
 * the exact error for bad input. The later tests work on parsed addresses: joining and cutting
 * them, reading values and peer ids, classifying and comparing them. Text is rewritten
 * canonically, so different spellings can be equal addresses.
 */
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/multiaddr/errors.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace p2p {
namespace {

// Two digits make one byte. An odd digit at the end is ignored, so the tables must hold whole
// pairs.
std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// For text that should parse. It returns a value, so it uses EXPECT: gtest's ASSERT macros need a
// void function. The message after << is evaluated just on failure, so r.error() is not touched
// after a success. A failure is recorded and the test goes on with an empty address.
multiaddr ma(std::string_view text) {
    auto r = multiaddr::fromString(text);
    EXPECT_TRUE(r) << text << ": " << r.error().message();
    return r ? *r : multiaddr();
}

// In the circuit addresses below this is the relay, and edId is the peer reached through it; two
// different ids show which p2p component a call picked.
constexpr std::string_view relayId = "QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb";
constexpr std::string_view edId = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
// base64url multibase of the SHA-256 multihash of "cert".
constexpr std::string_view certhash = "uEiAGKYQy6AZrKeIiO8wjqpUEtWrlCPq_NDVQiGm5wxkOIg";

TEST(Multiaddr, SpecExample) {
    auto a = ma("/ip4/127.0.0.1/udp/1234");
    // 04 is ip4 with its four address bytes, 9102 the varint for udp (0x11 + 2 * 128 = 273), and
    // 04d2 the port 1234 in big-endian order.
    EXPECT_EQ(a.bytes(), fromHex("047f000001910204d2"));
    auto b = multiaddr::fromBytes(fromHex("047f000001910204d2"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->toString(), "/ip4/127.0.0.1/udp/1234");
    ASSERT_EQ(b->components().size(), 2u);
    EXPECT_EQ(b->components()[0].name(), "ip4");
    EXPECT_EQ(b->components()[0].valueString(), "127.0.0.1");
    EXPECT_EQ(b->components()[1].code, multiaddrProtocol::udp);
    EXPECT_EQ(b->components()[1].valueString(), "1234");
}

// A component is a varint code and then its value, if it has one. Fixed-size values follow
// directly: 06 0050 is tcp 80. Values of varying size carry a length: 36 04 612e696f is dns4 with
// the four bytes of "a.io". Protocols without a value, such as quic-v1 (cd03), are the code alone.
// In the p2p and certhash rows the length 22 is 34 bytes: the multihash prefix 12 20 and a 32-byte
// digest.
TEST(Multiaddr, KnownBinaryForms) {
    struct {
        std::string_view text;
        std::string_view hex;
    } cases[] = {
        {"/ip4/1.2.3.4/tcp/80", "0401020304060050"},
        {"/ip6/::1/tcp/4001", "2900000000000000000000000000000001060fa1"},
        {"/dns4/a.io/tcp/443/wss", "3604612e696f0601bbde03"},
        {"/ip4/1.2.3.4/udp/1/quic-v1", "040102030491020001cd03"},
        {"/p2p-circuit", "a202"},
        {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/uEiAGKYQy6AZrKeIiO8wjqpUEtWrlCPq_NDVQiGm5wxkOIg",
         "040102030491020001cd03d103d20322122006298432e8066b29e2223bcc23aa9504b56ae508fabf3435508869b9c3190e2"
         "2"},
        {"/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
         "a503221220"
         "9dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = ma(c.text);
        // Both directions are held against the written-out bytes, so an encoder and a decoder that
        // share a mistake still fail.
        EXPECT_EQ(a.bytes(), fromHex(c.hex));
        auto back = multiaddr::fromBytes(fromHex(c.hex));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->toString(), c.text);
        EXPECT_EQ(*back, a);
    }
}

// Different spellings end in one text: port 0080 becomes 80, one trailing slash is dropped, ipfs
// becomes p2p, a peer id given as a CID is written in base58, and a certhash in another multibase
// is rewritten with the u prefix. IPv6 is lowercased and shortened: 2001:db8:0:0:1:0:0:1 has two
// zero runs of equal length, and the first becomes the double colon.
TEST(Multiaddr, TextIsReadAndWrittenCanonically) {
    struct {
        std::string_view input, canonical;
    } cases[] = {
        {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/tcp/0"},
        {"/ip4/1.2.3.4/", "/ip4/1.2.3.4"},
        {"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80"},
        {"/ip4/1.2.3.4/tcp/65535", "/ip4/1.2.3.4/tcp/65535"},
        {"/ip6/2001:0DB8:0000:0000:0001:0000:0000:0001/udp/1/quic-v1",
         "/ip6/2001:db8::1:0:0:1/udp/1/quic-v1"},
        {"/ip6/::ffff:1.2.3.4/tcp/1", "/ip6/::ffff:1.2.3.4/tcp/1"},
        {"/ip6zone/eth0/ip6/fe80::1/tcp/1", "/ip6zone/eth0/ip6/fe80::1/tcp/1"},
        {"/dns/example.com/tcp/443/tls/sni/example.com/ws",
         "/dns/example.com/tcp/443/tls/sni/example.com/ws"},
        {"/dns6/example.com/tcp/1/wss", "/dns6/example.com/tcp/1/wss"},
        {"/dnsaddr/bootstrap.libp2p.io", "/dnsaddr/bootstrap.libp2p.io"},
        {"/ip4/1.2.3.4/udp/1/quic", "/ip4/1.2.3.4/udp/1/quic"},
        {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/zQmeUQcx99YZfLC8ZQ8c4zf1tiRuPPdBGrhmJGoRU9JP2Mf",
         "/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/uEiDvt7T6W5c6EwF5JSrmmdS8EXyXRBJoA9cjsAPfC155Eg"},
        {"/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
         "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
        {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
         "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
        {"/ip4/147.75.87.27/tcp/4001/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb/p2p-circuit/p2p/"
         "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
         "/ip4/147.75.87.27/tcp/4001/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb/p2p-circuit/p2p/"
         "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"},
        {"/ip4/1.2.3.4/tcp/1/noise", "/ip4/1.2.3.4/tcp/1/noise"},
        {"/ip4/1.2.3.4/udp/1/webrtc", "/ip4/1.2.3.4/udp/1/webrtc"},
        {"/dns4/example.com/tcp/80/http", "/dns4/example.com/tcp/80/http"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto a = ma(c.input);
        EXPECT_EQ(a.toString(), c.canonical);
        // Canonical text must parse back to the same bytes, or an address would change by being
        // printed and read again.
        auto again = multiaddr::fromString(a.toString());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->bytes(), a.bytes());
        auto fromBinary = multiaddr::fromBytes(a.bytes());
        ASSERT_TRUE(fromBinary);
        EXPECT_EQ(*fromBinary, a);
    }
}

// The error depends on where parsing stops. An empty part where a protocol name is due is
// invalidSyntax, but in a value's place it is invalidValue, as in /dns4//tcp/1. A protocol at the
// end without its value is missingValue, with or without a trailing slash. Names must match in
// full and in case, so quic-v1x and IP4 are unknown. As p2p-circuit takes no value, the part after
// it is read as a protocol name.
TEST(Multiaddr, RejectsBadText) {
    struct {
        std::string_view text;
        multiaddrErrc error;
    } cases[] = {
        {"", multiaddrErrc::empty},
        {"/", multiaddrErrc::empty},
        {"ip4/1.2.3.4", multiaddrErrc::invalidSyntax},
        {"//", multiaddrErrc::invalidSyntax},
        {"/ip4/1.2.3.4//tcp/1", multiaddrErrc::invalidSyntax},
        {"/ip4/1.2.3.4//", multiaddrErrc::invalidSyntax},
        {"/ip4", multiaddrErrc::missingValue},
        {"/ip4/", multiaddrErrc::missingValue},
        {"/ip4/1.2.3.4/tcp", multiaddrErrc::missingValue},
        {"/ip4/1.2.3", multiaddrErrc::invalidValue},
        {"/dns4//tcp/1", multiaddrErrc::invalidValue},
        {"/ip4/256.1.1.1", multiaddrErrc::invalidValue},
        {"/ip4/01.2.3.4", multiaddrErrc::invalidValue},
        {"/ip4/::1", multiaddrErrc::invalidValue},
        {"/ip4/1.2.3.4 ", multiaddrErrc::invalidValue},
        {"/ip6/1:2:3", multiaddrErrc::invalidValue},
        {"/ip6/fe80::1%eth0", multiaddrErrc::invalidValue},
        {"/ip6/1.2.3.4", multiaddrErrc::invalidValue},
        {"/tcp/65536", multiaddrErrc::invalidValue},
        {"/tcp/100000", multiaddrErrc::invalidValue},
        {"/tcp/-1", multiaddrErrc::invalidValue},
        {"/tcp/+1", multiaddrErrc::invalidValue},
        {"/tcp/1a", multiaddrErrc::invalidValue},
        {"/tcp/ 1", multiaddrErrc::invalidValue},
        {"/udp/999999", multiaddrErrc::invalidValue},
        {"/p2p/notapeerid", multiaddrErrc::invalidValue},
        {"/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", multiaddrErrc::invalidValue},
        {"/certhash/xyz", multiaddrErrc::invalidValue},
        {"/certhash/uAAAA", multiaddrErrc::invalidValue},
        {"/unknown/1", multiaddrErrc::unknownProtocol},
        {"/ip4/1.2.3.4/tcp/1/quic-v1x", multiaddrErrc::unknownProtocol},
        {"/IP4/1.2.3.4", multiaddrErrc::unknownProtocol},
        {"/ip4/1.2.3.4/tcp/1/p2p-circuit/extra", multiaddrErrc::unknownProtocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = multiaddr::fromString(c.text);
        // Ends the test if the text parsed, since r would then hold no error to compare.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(multiaddr::fromString("/tcp/65536").error().message(), "invalid multiaddr protocol value");
}

// Bytes that end too early are truncated; a badly written number is malformedVarint. 8400 decodes
// to 4, the code of ip4, but takes two bytes where one is enough. Nine bytes are still read as a
// varint, ten are refused, for codes and lengths alike. The huge length is 2^63 - 1 with one byte
// left, and must be reported as truncated.
TEST(Multiaddr, RejectsBadBinary) {
    struct {
        std::string name;
        std::string_view hex;
        multiaddrErrc error;
    } cases[] = {
        {"empty", "", multiaddrErrc::empty},
        {"unknown code", "ff7f", multiaddrErrc::unknownProtocol},
        {"unknown code after a valid component", "0401020304ff01", multiaddrErrc::unknownProtocol},
        {"non-minimal code varint",
         "8400"
         "01020304",
         multiaddrErrc::malformedVarint},
        {"ten-byte code varint", "80808080808080808001", multiaddrErrc::malformedVarint},
        {"code varint cut off",
         "04010203"
         "0491",
         multiaddrErrc::truncated},
        {"ip4 short", "04010203", multiaddrErrc::truncated},
        {"port short", "060a", multiaddrErrc::truncated},
        {"length past the end", "3605616263", multiaddrErrc::truncated},
        {"huge length", "36ffffffffffffffff7f61", multiaddrErrc::truncated},
        {"length varint cut off", "3680", multiaddrErrc::truncated},
        {"overlong length varint", "3680808080808080808001", multiaddrErrc::malformedVarint},
        {"empty dns name", "3600", multiaddrErrc::invalidValue},
        {"slash in dns name", "3603612f62", multiaddrErrc::invalidValue},
        {"p2p that is not a multihash", "a50303616263", multiaddrErrc::invalidValue},
        {"p2p with sha-1",
         "a50304110201"
         "02",
         multiaddrErrc::invalidValue},
        {"certhash that is not a multihash", "d2030112", multiaddrErrc::invalidValue},
    };
    // A DNS name holding "a/b" (03 612f62) is refused, because its text form /dns4/a/b would be
    // read as different components.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = multiaddr::fromBytes(fromHex(c.hex));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// Cuts one address after each byte. A cut where a component ends leaves a valid shorter address;
// another cut falls inside a code, length or value and must fail. Here dns4 takes 1 + 1 + 17 = 19
// bytes and tcp 3 more, so cuts at 19 and 22 parse while 20 and 21 are errors.
TEST(Multiaddr, EveryPrefixOfTheBinaryFormIsAComponentBoundaryOrAnError) {
    auto full = ma(
        "/dns4/relay.example.com/tcp/4001/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb/p2p-circuit/p2p/"
        "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
    const auto& bytes = full.bytes();
    // The byte offsets at which a component ends.
    std::vector<size_t> boundaries;
    multiaddr prefix;
    for (const auto& c : full.components()) {
        // The prefix is rebuilt from the text of its components; p2p-circuit has no value and so
        // gets no second part.
        prefix = prefix.encapsulate(
            ma("/" + std::string(c.name()) + (c.valueString().empty() ? "" : "/" + c.valueString())));
        boundaries.push_back(prefix.bytes().size());
    }
    ASSERT_EQ(boundaries.back(), bytes.size());
    // Starts at 1, as having no bytes is the separate `empty` error, and stops short of the full
    // address.
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto r = multiaddr::fromBytes(std::span(bytes).first(cut));
        bool boundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
        ASSERT_EQ(bool(r), boundary);
        if (r) {
            EXPECT_EQ(r->bytes(),
                      std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
        }
    }
}

TEST(Multiaddr, EncapsulatesAndDecapsulates) {
    auto base = ma("/ip4/1.2.3.4/tcp/1");
    auto full = base.encapsulate(ma("/ws")).encapsulate(ma("/p2p/" + std::string(relayId)));
    EXPECT_EQ(full.toString(), "/ip4/1.2.3.4/tcp/1/ws/p2p/" + std::string(relayId));
    // Decapsulating removes the named component and what follows it, so ws takes the p2p part
    // along. Cutting at the first component leaves an empty address, which prints as an empty
    // string.
    EXPECT_EQ(full.decapsulate(multiaddrProtocol::ws).toString(), "/ip4/1.2.3.4/tcp/1");
    EXPECT_EQ(full.decapsulate(multiaddrProtocol::ip4).toString(), "");
    EXPECT_TRUE(full.decapsulate(multiaddrProtocol::ip4).empty());
    EXPECT_EQ(full.decapsulate(multiaddrProtocol::udp), full);
    // An address as argument is matched as a run of whole components, values included, so /tcp/2
    // below finds nothing and the address comes back unchanged, as it does for an absent protocol
    // or an empty argument.
    EXPECT_EQ(full.decapsulate(ma("/tcp/1/ws")).toString(), "/ip4/1.2.3.4");
    EXPECT_EQ(full.decapsulate(ma("/tcp/2")), full);
    EXPECT_EQ(full.decapsulate(multiaddr()), full);

    // The last occurrence is cut.
    auto circuit =
        ma("/ip4/1.2.3.4/tcp/1/p2p/" + std::string(relayId) + "/p2p-circuit/p2p/" + std::string(edId));
    EXPECT_EQ(circuit.decapsulate(multiaddrProtocol::p2p).toString(),
              "/ip4/1.2.3.4/tcp/1/p2p/" + std::string(relayId) + "/p2p-circuit");
    EXPECT_EQ(circuit.decapsulate(multiaddrProtocol::p2pCircuit).toString(),
              "/ip4/1.2.3.4/tcp/1/p2p/" + std::string(relayId));
    // The run /tcp/1/ws starts at the second and at the fourth component; the later one goes and
    // the earlier one stays.
    auto twice = ma("/ip4/1.2.3.4/tcp/1/ws/tcp/1/ws");
    EXPECT_EQ(twice.decapsulate(ma("/tcp/1/ws")).toString(), "/ip4/1.2.3.4/tcp/1/ws");
}

TEST(Multiaddr, ValuesPeerIdsAndSplitting) {
    auto circuit = ma("/ip4/1.2.3.4/udp/9/quic-v1/p2p/" + std::string(relayId) + "/p2p-circuit/p2p/" +
                      std::string(edId));
    EXPECT_EQ(circuit.valueFor(multiaddrProtocol::p2p), std::string(relayId));  // the first one
    EXPECT_EQ(circuit.valueFor(multiaddrProtocol::ip4), "1.2.3.4");
    // A present protocol without a value gives an empty string and an absent one nullopt, so
    // callers can tell the two apart.
    EXPECT_EQ(circuit.valueFor(multiaddrProtocol::quicV1), "");
    EXPECT_EQ(circuit.valueFor(multiaddrProtocol::tcp), std::nullopt);
    EXPECT_EQ(circuit.port(multiaddrProtocol::udp), 9);
    EXPECT_EQ(circuit.port(multiaddrProtocol::tcp), std::nullopt);
    EXPECT_TRUE(circuit.isRelayed());
    EXPECT_TRUE(circuit.hasProtocol(multiaddrProtocol::quicV1));
    ASSERT_TRUE(circuit.peerId());
    // Unlike valueFor, which found the relay, peerId gives the last p2p component: the peer the
    // address leads to.
    EXPECT_EQ(circuit.peerId()->toString(), edId);

    // Splitting takes off that same last id; the relay's id stays in the transport part.
    auto split = circuit.splitPeerId();
    ASSERT_TRUE(split.peer);
    EXPECT_EQ(split.peer->toString(), edId);
    EXPECT_EQ(split.transport.toString(),
              "/ip4/1.2.3.4/udp/9/quic-v1/p2p/" + std::string(relayId) + "/p2p-circuit");

    auto plain = ma("/ip4/1.2.3.4/tcp/1");
    EXPECT_FALSE(plain.peerId());
    EXPECT_FALSE(plain.isRelayed());
    auto unsplit = plain.splitPeerId();
    EXPECT_FALSE(unsplit.peer);
    EXPECT_EQ(unsplit.transport, plain);

    auto onlyPeer = ma("/p2p/" + std::string(edId)).splitPeerId();
    ASSERT_TRUE(onlyPeer.peer);
    EXPECT_TRUE(onlyPeer.transport.empty());
    EXPECT_EQ(onlyPeer.transport.toString(), "");

    EXPECT_EQ(ma("/ip4/10.1.2.3/tcp/5").ipAddress()->to_string(), "10.1.2.3");
    EXPECT_EQ(ma("/ip6/::1/tcp/5").ipAddress()->to_string(), "::1");
    EXPECT_FALSE(ma("/dns4/a.b/tcp/5").ipAddress());
}

TEST(Multiaddr, ClassifiesAddresses) {
    struct {
        std::string_view text;
        bool loopback, linkLocal, isPrivate, isPublic;
    } cases[] = {
        {"/ip4/127.0.0.1/tcp/1", true, false, false, false},
        {"/ip4/127.255.0.9", true, false, false, false},
        {"/ip6/::1", true, false, false, false},
        {"/ip6/::ffff:127.0.0.1", true, false, false, false},
        {"/ip4/169.254.10.1", false, true, false, false},
        {"/ip6/fe80::1", false, true, false, false},
        {"/ip4/10.0.0.1", false, false, true, false},
        {"/ip4/172.16.0.1", false, false, true, false},
        {"/ip4/172.31.255.255", false, false, true, false},
        {"/ip4/172.32.0.1", false, false, false, true},
        {"/ip4/192.168.1.1", false, false, true, false},
        {"/ip4/100.64.0.1", false, false, true, false},
        {"/ip4/100.128.0.1", false, false, false, true},
        {"/ip6/fd00::1", false, false, true, false},
        {"/ip6/fc00::1", false, false, true, false},
        {"/ip6/::ffff:192.168.0.1", false, false, true, false},
        {"/ip4/8.8.8.8/udp/53", false, false, false, true},
        {"/ip4/1.1.1.1", false, false, false, true},
        {"/ip6/2606:4700::1111", false, false, false, true},
        {"/ip6/::ffff:8.8.8.8", false, false, false, true},
        {"/ip4/0.0.0.0", false, false, false, false},
        {"/ip6/::", false, false, false, false},
        {"/ip4/224.0.0.1", false, false, false, false},
        {"/ip4/255.255.255.255", false, false, false, false},
        {"/ip4/192.0.2.1", false, false, false, false},
        {"/ip4/198.51.100.1", false, false, false, false},
        {"/ip4/203.0.113.1", false, false, false, false},
        {"/ip4/198.18.0.1", false, false, false, false},
        {"/ip6/2001:db8::1", false, false, false, false},
        {"/ip6/ff02::1", false, false, false, false},
        {"/dns4/localhost/tcp/1", true, false, false, false},
        {"/dns/LocalHost./tcp/1", true, false, false, false},
        {"/dns6/app.localhost", true, false, false, false},
        {"/dns4/notlocalhost", false, false, false, true},
        {"/dns4/example.com/tcp/1", false, false, false, true},
        {"/dnsaddr/example.com", false, false, false, false},
        {"/p2p-circuit", false, false, false, false},
        {"/ip6zone/eth0/ip6/fe80::1", false, false, false, false},
    };
    // Host names are judged by their text: localhost and names ending in .localhost are loopback,
    // whatever the case or a final dot, while notlocalhost counts as public. An address led by
    // ip6zone gets no flag, although fe80::1 alone is link-local.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = ma(c.text);
        EXPECT_EQ(a.isLoopback(), c.loopback);
        EXPECT_EQ(a.isLinkLocal(), c.linkLocal);
        EXPECT_EQ(a.isPrivate(), c.isPrivate);
        EXPECT_EQ(a.isPublic(), c.isPublic);
    }
}

TEST(Multiaddr, EqualityAndHashingFollowTheBinaryForm) {
    auto a = ma("/ipfs/" + std::string(relayId));
    auto b = ma("/p2p/" + std::string(relayId));
    auto c = ma("/ip4/1.2.3.4/tcp/0080");
    auto d = ma("/ip4/1.2.3.4/tcp/80");
    EXPECT_EQ(a, b);
    EXPECT_EQ(c, d);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::hash<multiaddr>{}(a), std::hash<multiaddr>{}(b));
    std::unordered_set<multiaddr> set{a, b, c, d, multiaddr()};
    // Five go in and three remain: a equals b, c equals d, and the empty address is a value of its
    // own. The set relies on equal addresses having equal hashes.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(multiaddr(), multiaddr());
    EXPECT_TRUE(multiaddr() < a);
}

}  // namespace
}  // namespace p2p
