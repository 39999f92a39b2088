// Writes seed inputs for the fuzz targets, made by the project's own code: certificates from
// the TLS handshake code, signed envelopes and vouchers from the relay code, complete Noise
// transcripts with the keys of test_keys.hpp, identify and hole punching messages as a host
// sends them. Seeds that pass the first check of a target let the fuzzer start past it.
//
// Usage: seed_generator <corpus folder>   (writes <folder>/<target>/<name>; see scripts/seeds)

#include "fuzz/fuzz_checks.hpp"
#include "fuzz/relay_exchange.hpp"
#include "fuzz/relay_steps.hpp"
#include "fuzz/test_keys.hpp"

#include "p2p/crypto/envelope.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/muxer/yamux/frame.hpp"
#include "p2p/negotiate/multistream.hpp"
#include "p2p/protocol/holepunch/message.hpp"
#include "p2p/protocol/identify/message.hpp"
#include "p2p/protocol/relay/messages.hpp"
#include "p2p/protocol/relay/voucher.hpp"
#include "p2p/security/noise/framing.hpp"
#include "p2p/security/noise/payload.hpp"
#include "p2p/security/tls/certificate.hpp"
#include "p2p/transport/quic/endpoint.hpp"
#include "p2p/transport/quic/tls_context.hpp"

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace p2p;
using bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

fs::path root;
int failures = 0;

void write(const std::string& target, const std::string& name, std::span<const uint8_t> content) {
    fs::create_directories(root / target);
    std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out) ++failures;
}

// A mode byte, then the content.
void writeMode(const std::string& target, const std::string& name, uint8_t mode,
               std::span<const uint8_t> content) {
    bytes seed{mode};
    seed.insert(seed.end(), content.begin(), content.end());
    write(target, name, seed);
}

template <class T>
T must(boost::system::result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "seed_generator: %s: %s\n", what, r.error().message().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

bytes text(std::string_view s) {
    return bytes(s.begin(), s.end());
}

multiaddr addr(std::string_view s) {
    return must(multiaddr::fromString(s), "multiaddr");
}

// The fuzz target's fixed clock.
const auto fuzzNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

void tlsSeeds() {
    for (auto type : {tls::certificateKeyType::ecdsaP256, tls::certificateKeyType::ed25519}) {
        tls::certificateOptions options;
        options.keyType = type;
        options.notBefore = fuzzNow - std::chrono::hours(1);
        options.notAfter = fuzzNow + std::chrono::hours(24 * 365);
        auto cert = must(tls::certificate::generate(fuzzing::testIdentity(0), options), "certificate");
        bool ecdsa = type == tls::certificateKeyType::ecdsaP256;
        writeMode("tls_cert_fuzz", ecdsa ? "der_ecdsa" : "der_ed25519", 0, cert.der());
        options.corruptSignature = true;
        auto forged = must(tls::certificate::generate(fuzzing::testIdentity(0), options), "certificate");
        writeMode("tls_cert_fuzz", ecdsa ? "der_ecdsa_bad_host_signature" : "der_ed25519_bad_host_signature",
                  0, forged.der());
    }
    // Built certificates: flags, hours before and after, then the pieces the flags ask for.
    writeMode("tls_cert_fuzz", "built_valid", 1, bytes{0, 0xff, 0x10});
    writeMode("tls_cert_fuzz", "built_ed25519_extra_extension", 1,
              bytes{0x41, 0xff, 0x10, 0x81, 5, 0x30, 0x03, 0x01, 0x01, 0xff});
    auto hostKey = fuzzing::testIdentity(0).publicKey().bytes();
    bytes own{0x02, 0xff, 0x10, static_cast<uint8_t>(hostKey.size())};
    own.insert(own.end(), hostKey.begin(), hostKey.end());
    own.insert(own.end(), 64, 0x5a);
    writeMode("tls_cert_fuzz", "built_own_extension", 2, own);
}

void relaySeeds() {
    const auto& relayKey = fuzzing::testIdentity(0);
    const auto& peerKey = fuzzing::testIdentity(1);
    relay::reservationVoucher voucher{relayKey.peerId(), peerKey.peerId(), 1'700'003'600};
    auto sealed = must(relay::sealVoucher(relayKey, voucher), "voucher");

    relay::hopMessage reserve;
    relay::hopMessage connect{relay::hopType::connect, relay::peerInfo{peerKey.peerId(), {}}, {}, {}, {}};
    relay::hopMessage accepted{
        relay::hopType::status,
        {},
        relay::reservationInfo{1'700'003'600, {addr("/ip4/127.0.0.1/tcp/4001")}, sealed},
        relay::limit{120, 1 << 17},
        relay::status::ok};
    relay::stopMessage stop{relay::stopType::connect,
                            relay::peerInfo{peerKey.peerId(), {addr("/ip4/127.0.0.1/udp/4001/quic-v1")}},
                            relay::limit{120, 1 << 17},
                            {}};
    relay::stopMessage stopOk{relay::stopType::status, {}, {}, relay::status::ok};
    writeMode("relay_fuzz", "hop_reserve", 0, relay::encodeMessage(reserve));
    writeMode("relay_fuzz", "hop_connect", 0, relay::encodeMessage(connect));
    writeMode("relay_fuzz", "hop_status_reservation", 0, relay::encodeMessage(accepted));
    writeMode("relay_fuzz", "stop_connect", 1, relay::encodeMessage(stop));
    writeMode("relay_fuzz", "stop_status", 1, relay::encodeMessage(stopOk));
    writeMode("relay_fuzz", "voucher_payload", 2, relay::encodeVoucher(voucher));
    writeMode("relay_fuzz", "voucher_sealed", 3, sealed);
    // A voucher signed by the peer it names rather than by the relay.
    writeMode("relay_fuzz", "voucher_wrong_signer", 3,
              must(envelope::seal(peerKey, relay::voucherDomain, relay::voucherPayloadType,
                                  relay::encodeVoucher(voucher)),
                   "envelope")
                  .bytes());
    // Mode 4 opens for domain "fuzz" and an empty payload type.
    writeMode("relay_fuzz", "envelope_fuzz_domain", 4,
              must(envelope::seal(relayKey, "fuzz", {}, text("payload")), "envelope").bytes());
    writeMode("relay_fuzz", "signed_voucher_payload", 5, relay::encodeVoucher(voucher));
    bytes fields{17};
    auto domain = text(relay::voucherDomain);
    fields.insert(fields.end(), domain.begin(), domain.end());
    fields.insert(fields.end(), {2, 0x03, 0x02});
    auto payload = relay::encodeVoucher(voucher);
    fields.insert(fields.end(), payload.begin(), payload.end());
    writeMode("relay_fuzz", "signed_envelope_fields", 6, fields);
    // Public key Data: a type byte, a length byte, the key.
    auto ed = peerKey.publicKey().data();
    bytes key{1, static_cast<uint8_t>(ed.size())};
    key.insert(key.end(), ed.begin(), ed.end());
    key.insert(key.end(), 64, 0x11);
    writeMode("relay_fuzz", "public_key_ed25519", 7, key);
    // Bookkeeping requests (operation, peer, address): reservations from a few hosts and
    // subnets, circuits, time passing past the reservations' lifetime.
    bytes ops;
    for (uint8_t i = 0; i < 10; ++i) ops.insert(ops.end(), {0, i, static_cast<uint8_t>(i * 17 % 0x80)});
    for (uint8_t i = 0; i < 5; ++i) ops.insert(ops.end(), {3, 0, static_cast<uint8_t>(i)});
    ops.insert(ops.end(), {4, 0, 0, 254, 0, 0, 254, 0, 0, 254, 0, 0, 254, 0, 0, 5, 1, 0});
    writeMode("relay_fuzz", "reservations_and_circuits", 8, ops);
}

// Steps against the relay's hop service (relay_service_fuzz): peers reserve, open circuits
// (ended or held open), hit the limits and the refusals, and answer STOP requests.
void relayServiceSeeds() {
    using fuzzing::serviceStep;
    using fuzzing::stepWriter;
    const std::string target = "relay_service_fuzz";
    // CONNECT selectors: 0-3 a remote peer, 4 the relay, 5 a peer it has never seen.
    constexpr uint8_t relaySelf = 4, stranger = 5;
    // STOP answer variants: 0 and 1 OK, 2 CONNECTION_FAILED, 3 PERMISSION_DENIED.
    constexpr unsigned ok = 0, failed = 2;
    // Connection variants: 0 its own IPv4 address, 1 a port on an address all share, 2 IPv6,
    // 3 through another relay.
    constexpr unsigned sharedAddress = 1, ipv6 = 2, relayed = 3;
    constexpr unsigned held = 1;

    write(target, "reserve_and_circuit",
          stepWriter(7)
              .step(serviceStep::connect, 1)
              .step(serviceStep::reserve, 1)
              .step(serviceStep::stopAnswer, 1, ok)
              .piece("hello from the target")
              .step(serviceStep::connectRequest, 0)
              .selector(1)
              .piece("hello from the caller")
              .step(serviceStep::disconnect, 1)
              .bytes());
    write(target, "circuit_bytewise",
          stepWriter(0)
              .step(serviceStep::reserve, 2)
              .step(serviceStep::stopAnswer, 2, ok)
              .piece(std::string(40, 'x'))
              .step(serviceStep::connectRequest, 3)
              .selector(2)
              .piece(std::string(40, 'y'))
              .step(serviceStep::connectRequest, 1)
              .selector(2)
              .piece("")
              .bytes());
    // Circuits held open up to the share of one peer (two), then one more, then the caller
    // leaves and a circuit fits again.
    stepWriter limit(7);
    limit.step(serviceStep::reserve, 0);
    for (unsigned caller : {1, 2, 3}) {
        limit.step(serviceStep::stopAnswer, 0, ok).piece("hi");
        limit.step(serviceStep::connectRequest, caller, held).selector(0).piece("data");
    }
    limit.step(serviceStep::disconnect, 1);
    limit.step(serviceStep::connectRequest, 3, held).selector(0).piece("again");
    write(target, "circuit_limit", limit.bytes());

    stepWriter perIp(5);
    for (unsigned n = 0; n < 4; ++n)
        perIp.step(serviceStep::connect, n, sharedAddress).step(serviceStep::reserve, n);
    perIp.step(serviceStep::disconnect, 0).step(serviceStep::reserve, 3);
    write(target, "per_ip_limit", perIp.bytes());
    // A peer holding a slot asks again from an address already at its limit: refused, and
    // its earlier slot stays.
    write(target, "renewal_from_full_address",
          stepWriter(6)
              .step(serviceStep::reserve, 3)
              .step(serviceStep::connect, 0, sharedAddress)
              .step(serviceStep::reserve, 0)
              .step(serviceStep::connect, 1, sharedAddress)
              .step(serviceStep::reserve, 1)
              .step(serviceStep::connect, 3, sharedAddress)
              .step(serviceStep::reserve, 3)
              .bytes());
    write(target, "ipv6_reserve",
          stepWriter(4)
              .step(serviceStep::connect, 3, ipv6)
              .step(serviceStep::reserve, 3)
              .step(serviceStep::reserve, 3)
              .step(serviceStep::connect, 3)
              .step(serviceStep::disconnect, 3)
              .bytes());
    write(target, "relayed_requests",
          stepWriter(6)
              .step(serviceStep::connect, 2, relayed)
              .step(serviceStep::reserve, 2)
              .step(serviceStep::connectRequest, 2)
              .selector(0)
              .piece("")
              .bytes());
    write(target, "refused_targets",
          stepWriter(7)
              .step(serviceStep::reserve, 0)
              .step(serviceStep::connectRequest, 0)
              .selector(0)
              .piece("")
              .step(serviceStep::connectRequest, 0)
              .selector(relaySelf)
              .piece("")
              .step(serviceStep::connectRequest, 0)
              .selector(stranger)
              .piece("")
              .step(serviceStep::connectRequest, 1)
              .selector(3)
              .piece("")
              .bytes());
    relay::stopMessage wrongType{relay::stopType::connect, relay::peerInfo{fuzzing::somePeer(1), {}}, {}, {}};
    write(target, "stop_refused",
          stepWriter(3)
              .step(serviceStep::reserve, 2)
              .step(serviceStep::stopAnswer, 2, failed)
              .piece("")
              .step(serviceStep::connectRequest, 3)
              .selector(2)
              .piece("")
              .step(serviceStep::stopAnswerBytes, 2)
              .piece(relay::encodeFrame(wrongType))
              .step(serviceStep::connectRequest, 3)
              .selector(2)
              .piece("")
              .bytes());
    // Hop streams with a STATUS (unexpected), CONNECT without a peer, a length past the
    // limit, and a negotiation for a protocol nobody serves.
    relay::hopMessage status{relay::hopType::status, {}, {}, {}, relay::status::ok};
    relay::hopMessage noPeer{relay::hopType::connect, {}, {}, {}, {}};
    write(target, "raw_hop",
          stepWriter(2)
              .step(serviceStep::hopBytes, 1)
              .piece(relay::encodeFrame(status))
              .step(serviceStep::hopBytes, 1)
              .piece(relay::encodeFrame(noPeer))
              .step(serviceStep::hopBytes, 0)
              .piece(bytes{0xff, 0xff, 0xff, 0x01})
              .step(serviceStep::streamBytes, 2)
              .piece(fuzzing::negotiation("/bad"))
              .bytes());
}

// Steps against a host with the relay client (relay_client_fuzz): reservations answered with
// every kind of voucher and expiry, dials through a relay, STOP requests.
void relayClientSeeds() {
    using fuzzing::clientStep;
    using fuzzing::stepWriter;
    const std::string target = "relay_client_fuzz";
    // Voucher variants: 0 signed by relay 0 for the host, 1 for another peer, 2 none, 3
    // signed by a key other than the relay's. Expiry selectors: 0 none, odd past, even to come.
    constexpr unsigned signedForUs = 0, forAnother = 1, none = 2, wrongSigner = 3;
    constexpr uint8_t noExpiry = 0, past = 3, toCome = 2;
    // STOP initiators: 0 a peer, 1 the host itself, 2 none.
    constexpr unsigned fromPeer = 0, fromSelf = 1, noPeer = 2;

    write(target, "reserve_then_stop",
          stepWriter(7)
              .step(clientStep::connect, 0)
              .step(clientStep::reserve, 0, signedForUs)
              .selector(toCome)
              .step(clientStep::stopConnect, 0, fromPeer)
              .piece("")
              .step(clientStep::stopConnect, 1, fromPeer)
              .piece("")
              .step(clientStep::stopConnect, 0, fromSelf)
              .piece("")
              .step(clientStep::stopConnect, 0, noPeer)
              .piece("")
              .step(clientStep::disconnect, 0)
              .step(clientStep::stopConnect, 0, fromPeer)
              .piece("")
              .bytes());
    write(target, "vouchers_and_expiry",
          stepWriter(3)
              .step(clientStep::reserve, 0, signedForUs)
              .selector(past)
              .step(clientStep::reserve, 0, forAnother)
              .selector(toCome)
              .step(clientStep::reserve, 1, none)
              .selector(toCome)
              .step(clientStep::reserve, 0, wrongSigner)
              .selector(toCome)
              .step(clientStep::reserve, 2, none)
              .selector(noExpiry)
              .step(clientStep::reserve, 1, signedForUs)
              .selector(toCome)
              .bytes());
    write(target, "relayed_reserve",
          stepWriter(0)
              .step(clientStep::connect, 1, 1)
              .step(clientStep::reserve, 1, none)
              .selector(toCome)
              .step(clientStep::stopConnect, 1, fromPeer)
              .piece("x")
              .bytes());
    // Answers the relay queues itself: an OK with a limit and no reservation, a STATUS
    // without a status, a CONNECT, a length past the limit.
    relay::hopMessage okWithLimit{
        relay::hopType::status, {}, {}, relay::limit{120, 1 << 17}, relay::status::ok};
    relay::hopMessage noStatus{relay::hopType::status, {}, {}, {}, {}};
    relay::hopMessage connect{relay::hopType::connect, relay::peerInfo{fuzzing::somePeer(3), {}}, {}, {}, {}};
    write(target, "raw_answers",
          stepWriter(1)
              .step(clientStep::answerBytes, 1)
              .piece(relay::encodeFrame(okWithLimit))
              .step(clientStep::reserveQueued, 1)
              .step(clientStep::answerBytes, 1)
              .piece(relay::encodeFrame(noStatus))
              .step(clientStep::reserveQueued, 1)
              .step(clientStep::answerBytes, 0)
              .piece(relay::encodeFrame(connect))
              .step(clientStep::reserveQueued, 0)
              .step(clientStep::answerBytes, 0)
              .piece(bytes{0xff, 0xff, 0xff, 0x01})
              .step(clientStep::reserveQueued, 0)
              .step(clientStep::stopBytes, 1)
              .piece(relay::encodeFrame(noStatus))
              .bytes());
    // A dial answered OK, then the start of a security negotiation from the far end; then
    // refusals.
    write(target, "dial",
          stepWriter(7)
              .step(clientStep::connect, 0)
              .step(clientStep::dial, 0, 0)
              .piece(fuzzing::negotiation("/noise"))
              .step(clientStep::dial, 0, 1)
              .piece("")
              .step(clientStep::dial, 2, 3)
              .piece("")
              .bytes());
}

// Length-prefixed Noise messages, as on the wire.
void appendMessage(bytes& out, const bytes& message) {
    uint8_t prefix[noise::lengthPrefixSize];
    noise::putLength(prefix, message.size());
    out.insert(out.end(), prefix, prefix + sizeof prefix);
    out.insert(out.end(), message.begin(), message.end());
}

void noiseSeeds() {
    using namespace p2p::noise;
    auto local = fuzzing::localParty();
    auto remote = fuzzing::remoteParty();
    auto ourPayload =
        must(makePayload(local.identity, local.staticKey.publicKey(), {"/yamux/1.0.0"}), "payload");
    auto theirPayload =
        must(makePayload(remote.identity, remote.staticKey.publicKey(), {"/yamux/1.0.0"}), "payload");
    for (bool remoteInitiates : {true, false}) {
        // The target plays the local party in the other role.
        handshakeState target(remoteInitiates ? role::responder : role::initiator, local.staticKey, {},
                              local.ephemeral);
        handshakeState fuzzer(remoteInitiates ? role::initiator : role::responder, remote.staticKey, {},
                              remote.ephemeral);
        bytes transcript;
        for (int step = 0; step < 3; ++step) {
            bool fuzzerWrites = (step % 2 == 0) == remoteInitiates;
            auto& writer = fuzzerWrites ? fuzzer : target;
            auto& reader = fuzzerWrites ? target : fuzzer;
            bytes message;
            const bytes& payload = step == 0 ? bytes{} : (fuzzerWrites ? theirPayload : ourPayload);
            if (writer.writeMessage(payload, message) || !reader.readMessage(message)) {
                std::fprintf(stderr, "seed_generator: noise handshake failed\n");
                std::exit(1);
            }
            if (fuzzerWrites) appendMessage(transcript, message);
        }
        writeMode("noise_fuzz",
                  remoteInitiates ? "transcript_remote_initiates" : "transcript_remote_responds",
                  remoteInitiates ? 0 : 1, transcript);
    }
    bytes muxers{0, 12};
    auto yamux = text("/yamux/1.0.0");
    muxers.insert(muxers.end(), yamux.begin(), yamux.end());
    muxers.push_back(10);
    auto mplex = text("/mplex/6.7.0");
    muxers.insert(muxers.end(), mplex.begin(), mplex.begin() + 10);
    writeMode("noise_fuzz", "signed_payloads", 2, muxers);
    bytes wrongKey{2, 4, 'a', 'b', 'c', 'd'};
    writeMode("noise_fuzz", "signed_payloads_wrong_static_key", 2, wrongKey);
    // Frames: feed size, read size, then records (kind, length, bytes).
    writeMode("noise_fuzz", "frames", 3,
              bytes{3, 9, 1, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 2, 0x00, 0x10, 1, 0, 1, 'x'});
    writeMode("noise_fuzz", "payload", 3, theirPayload);
}

// Identify and hole punching inputs: a control byte (bits 0-2 read size, bit 3 one message
// body) and a stream of frames.
void identifySeeds() {
    const auto& key = fuzzing::testIdentity(1);
    identify::identifyInfo info;
    info.protocolVersion = "ipfs/0.1.0";
    info.agentVersion = "moravine/0.1";
    info.publicKey = key.publicKey().bytes();
    info.listenAddrs = {addr("/ip4/192.0.2.7/tcp/4001"), addr("/ip4/192.0.2.7/udp/4001/quic-v1"),
                        addr("/ip6/2001:db8::7/tcp/4001")};
    info.observedAddr = addr("/ip4/198.51.100.3/tcp/50123");
    info.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/libp2p/dcutr",
                      std::string(relay::stopProtocolId)};
    bytes frames{7};
    auto frame = identify::encodeFrame(info);
    frames.insert(frames.end(), frame.begin(), frame.end());
    write("identify_fuzz", "host_identify", frames);
    bytes body{8 | 2};
    auto message = identify::encodeMessage(info);
    body.insert(body.end(), message.begin(), message.end());
    write("identify_fuzz", "host_identify_body", body);

    holepunch::holePunchMessage connect{
        holepunch::messageType::connect,
        {addr("/ip4/198.51.100.3/tcp/50123"), addr("/ip4/198.51.100.3/udp/50124/quic-v1")}};
    holepunch::holePunchMessage sync{holepunch::messageType::sync, {}};
    bytes punch{7};
    for (const auto& m : {connect, sync}) {
        auto f = holepunch::encodeFrame(m);
        punch.insert(punch.end(), f.begin(), f.end());
    }
    write("holepunch_fuzz", "host_connect_sync", punch);
}

// Multiaddresses (binary, and text), yamux frames of a session opening a stream, multistream
// negotiation as a dialer sends it.
void streamSeeds() {
    write("multiaddr_fuzz", "quic_p2p_bytes",
          addr("/ip4/198.51.100.3/udp/4001/quic-v1/p2p/" + fuzzing::testIdentity(0).peerId().toString())
              .bytes());
    write("multiaddr_fuzz", "circuit_text",
          text("/ip6/2001:db8::7/tcp/4001/p2p/" + fuzzing::testIdentity(0).peerId().toString() +
               "/p2p-circuit/p2p/" + fuzzing::testIdentity(1).peerId().toString()));
    write("multiaddr_fuzz", "dns_ws_text", text("/dns4/relay.moravine.app/tcp/443/tls/ws"));

    using namespace p2p::yamux;
    bytes session{0x02 | 0x10};  // responder, two-byte reads, RTT probe
    auto append = [&session](const frameHeader& h, std::string_view payload = {}) {
        auto header = encodeHeader(h);
        session.insert(session.end(), header.begin(), header.end());
        session.insert(session.end(), payload.begin(), payload.end());
    };
    append({frameType::windowUpdate, flagSyn, 1, 0});
    append({frameType::data, 0, 1, 5}, "hello");
    append({frameType::ping, flagSyn, 0, 7});
    append({frameType::windowUpdate, flagAck, 2, 1024});
    append({frameType::data, flagFin, 1, 0});
    append({frameType::data, flagRst, 3, 0});
    append({frameType::goAway, 0, 0, 0});
    write("yamux_fuzz", "open_write_ping_close", session);

    bytes negotiation{0x01 | 0x04};  // listener, three-byte reads
    for (auto m : {"/multistream/1.0.0", "/tls/1.0.0", "/noise"}) {
        auto message = multistream::encodeMessage(m);
        negotiation.insert(negotiation.end(), message.begin(), message.end());
    }
    write("multistream_fuzz", "dialer_offers_tls_then_noise", negotiation);
}

// The first datagrams our QUIC client sends when it dials (Initial packets with the TLS
// ClientHello), caught on a plain UDP socket; records of a 2-byte length and the datagram.
void quicSeeds() {
    asio::io_context io;
    auto tls = must(quic::tlsContext::create(fuzzing::testIdentity(1)), "tls context");
    auto client =
        must(quic::endpoint::open(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, tls, {}),
             "quic endpoint");
    int catcher = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (catcher < 0 || bind(catcher, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(catcher, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        std::fprintf(stderr, "seed_generator: udp socket failed\n");
        std::exit(1);
    }
    auto dialing = must(client->connect({asio::ip::make_address("127.0.0.1"), ntohs(at.sin_port)},
                                        fuzzing::testIdentity(0).peerId()),
                        "quic connect");
    bytes records;
    uint8_t buffer[65536];
    for (int i = 0; i < 100 && records.empty(); ++i) {
        io.poll();
        pollfd p{catcher, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n;
        while ((n = recv(catcher, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            records.push_back(static_cast<uint8_t>(n >> 8));
            records.push_back(static_cast<uint8_t>(n));
            records.insert(records.end(), buffer, buffer + n);
        }
    }
    close(catcher);
    client->close();
    io.poll();
    if (records.empty()) {
        std::fprintf(stderr, "seed_generator: the QUIC client sent nothing\n");
        std::exit(1);
    }
    write("quic_fuzz", "client_initial", records);
    // The same, then a short-header packet for a connection ID nobody issued.
    bytes stray = records;
    stray.insert(stray.end(), {0, 24, 0x40});
    stray.insert(stray.end(), 23, 0xab);
    write("quic_fuzz", "client_initial_then_stray", stray);
}

// An identity key file as the peer writes it.
void keyFileSeeds() {
    auto key = fuzzing::testIdentity(1).bytes();
    writeMode("agent_inputs_fuzz", "key_file_ed25519", 2, std::span<const uint8_t>(key.data(), key.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: seed_generator <corpus folder>\n");
        return 2;
    }
    root = argv[1];
    tlsSeeds();
    relaySeeds();
    relayServiceSeeds();
    relayClientSeeds();
    noiseSeeds();
    identifySeeds();
    keyFileSeeds();
    streamSeeds();
    quicSeeds();
    if (failures) std::fprintf(stderr, "seed_generator: %d files not written\n", failures);
    return failures ? 1 : 0;
}
