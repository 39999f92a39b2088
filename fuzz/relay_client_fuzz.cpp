// The peer side of the relay protocol on live streams: a real host with the relay client, and
// relays played by the input over in-memory connections (memory_connection.hpp). Steps from
// the input (relay_steps.hpp) connect relays, make the host reserve a slot (the relay's answer built from the
// input: a voucher signed by the relay, by another key or for another peer, none, an expiry
// to come, past or missing; or any bytes), dial through a relay, and bring it STOP requests
// to connect (from a peer, from the host itself, without a peer; or any bytes). After each
// step the host runs until it has nothing left to do, and the client is checked against what
// it was told:
//   - a reservation is taken exactly when the answer is OK with an expiry and, if a voucher
//     comes with it, one the relay signed for this host; it is kept only while it has not
//     expired and the host stays directly connected to the relay;
//   - reservations are made over direct connections only;
//   - a STOP request is accepted only from a relay the host holds a live reservation with,
//     for a peer other than the host, and one without a peer is malformed.
// The host is built once per process; at the end of each input every relay disconnects, which
// must leave the host with no connection or reservation, as it started.

#include "fuzz/feed_stream.hpp"
#include "fuzz/fuzz_checks.hpp"
#include "fuzz/memory_connection.hpp"
#include "fuzz/relay_exchange.hpp"
#include "fuzz/relay_steps.hpp"
#include "fuzz/test_keys.hpp"

#include "p2p/host/basic_host.hpp"
#include "p2p/muxer/yamux/muxer.hpp"
#include "p2p/protocol/relay/client.hpp"
#include "p2p/protocol/relay/errors.hpp"
#include "p2p/protocol/relay/messages.hpp"
#include "p2p/protocol/relay/voucher.hpp"
#include "p2p/security/noise/transport.hpp"
#include "p2p/upgrader/upgrader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace p2p;
using namespace p2p::relay;
using p2p::fuzzing::append;
using p2p::fuzzing::bytes;
using p2p::fuzzing::check;
using p2p::fuzzing::clientStep;
using p2p::fuzzing::memoryConnection;
using p2p::fuzzing::negotiation;
using p2p::fuzzing::scriptedStream;
using p2p::fuzzing::takePiece;

constexpr size_t relayCount = 3;
constexpr auto patience = std::chrono::seconds(30);

multiaddr addr(const std::string& text) {
    return multiaddr::fromString(text).value();
}

// Relay 0 has a real key, so its vouchers can be signed; the others are bare peer IDs.
peerId relayPeer(size_t n) {
    return n == 0 ? fuzzing::testIdentity(0).peerId() : fuzzing::somePeer(static_cast<uint8_t>(20 + n));
}

const privateKey& hostKey() {
    return fuzzing::testIdentity(1);
}

uint64_t unixNow() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class clientUnderTest {
public:
    clientUnderTest() {
        host_ = basicHost::create(io_.get_executor(), hostKey(), hostConfig{});
        std::vector<std::shared_ptr<securityTransport>> security{
            noise::noiseTransport::create(hostKey()).value()};
        std::vector<std::shared_ptr<muxerFactory>> muxers{std::make_shared<yamux::muxer>()};
        auto up = std::make_shared<upgrader>(host_->id(), std::move(security), std::move(muxers));
        clientOptions options;
        options.dialTimeout = patience;
        options.streamTimeout = patience;
        client_ = relayClient::attach(host_, up, options);
    }

    ~clientUnderTest() {
        client_->close();
        host_->close();
        settle();
    }

    // Starts an input whose streams return `chunk` bytes a read.
    void begin(size_t chunk) { chunk_ = chunk; }

    // Ends an input: every relay leaves, which must leave the host as it started.
    void end() {
        for (size_t n = 0; n < relayCount; ++n) disconnect(n);
        answers_.clear();
        check(host_->network()->connections().empty());
        for (size_t n = 0; n < relayCount; ++n) check(!client_->reservationWith(relayPeer(n)));
    }

    void settle() {
        while (io_.poll() > 0) {
        }
        io_.restart();
    }

    void connect(size_t n, bool relayed) {
        std::string remote =
            relayed ? "/ip4/10.0.0.9/tcp/4001/p2p/" + fuzzing::somePeer(99).toString() + "/p2p-circuit"
                    : "/ip4/10.0.0." + std::to_string(50 + n) + "/tcp/4001";
        memoryConnection::ends e{host_->id(), relayPeer(n), addr("/ip4/10.0.0.2/tcp/4001"), addr(remote),
                                 direction::outbound};
        auto answer = [this, n](std::span<const uint8_t> written) { return hopAnswer(n, written); };
        auto c = std::make_shared<memoryConnection>(io_, std::move(e), answer, chunk_);
        if (!host_->network()->addConnection(c)) connections_[n].push_back(c);
    }

    std::shared_ptr<memoryConnection> connectionOf(size_t n) {
        auto& list = connections_[n];
        std::erase_if(list, [](const auto& c) { return c->isClosed(); });
        if (list.empty()) connect(n, false);
        return list.empty() ? nullptr : list.back();
    }

    // What relay `n` answers on a stream the host opens: hop requests get the next queued
    // answer, anything else (identify) nothing.
    bytes hopAnswer(size_t n, std::span<const uint8_t> written) {
        std::string_view text(reinterpret_cast<const char*>(written.data()), written.size());
        if (text.find(hopProtocolId) == std::string_view::npos || answers_[n].empty()) return {};
        bytes out = negotiation(hopProtocolId);
        append(out, answers_[n].front());
        answers_[n].pop_front();
        return out;
    }

    // Queues an answer; true when it is the next one the relay gives.
    bool queueAnswer(size_t n, bytes answer) {
        answers_[n].push_back(std::move(answer));
        return answers_[n].size() == 1;
    }

    std::tuple<error_code, reservation> reserve(size_t n) {
        std::optional<std::tuple<error_code, reservation>> out;
        asio::co_spawn(io_, client_->asyncReserve(relayPeer(n), {}, patience),
                       [&out](std::exception_ptr e, std::tuple<error_code, reservation> r) {
                           if (e) std::rethrow_exception(e);
                           out = std::move(r);
                       });
        settle();
        check(out.has_value());  // nothing is left to wait for
        return std::move(*out);
    }

    void dial(size_t n, const peerId& target) {
        auto through =
            addr("/ip4/10.0.0." + std::to_string(50 + n) + "/tcp/4001/p2p/" + relayPeer(n).toString());
        bool done = false;
        asio::co_spawn(io_, client_->asyncDial(through, target),
                       [&done](std::exception_ptr e, std::tuple<error_code, connectionPtr>) {
                           if (e) std::rethrow_exception(e);
                           done = true;
                       });
        settle();
        check(done);
    }

    // A STOP stream from relay `n` carrying `request` after the negotiation.
    std::shared_ptr<scriptedStream> stop(size_t n, std::span<const uint8_t> request) {
        auto c = connectionOf(n);
        if (!c) return nullptr;
        bytes incoming = negotiation(stopProtocolId);
        append(incoming, request);
        auto s = c->deliver(std::move(incoming));
        settle();
        return s;
    }

    void disconnect(size_t n) {
        host_->network()->closePeer(relayPeer(n));
        connections_[n].clear();
        settle();
    }

    bool onlyRelayed(size_t n) const {
        auto list = host_->network()->connectionsToPeer(relayPeer(n));
        return !list.empty() &&
               std::all_of(list.begin(), list.end(), [](const auto& c) { return c.isRelayed(); });
    }
    bool hasDirectConnection(size_t n) const {
        for (const auto& c : host_->network()->connectionsToPeer(relayPeer(n)))
            if (!c.isRelayed()) return true;
        return false;
    }

    relayClient& client() { return *client_; }
    const peerId& id() const { return host_->id(); }

private:
    boost::asio::io_context io_;
    size_t chunk_ = 1;
    std::shared_ptr<basicHost> host_;
    std::shared_ptr<relayClient> client_;
    std::map<size_t, std::vector<std::shared_ptr<memoryConnection>>> connections_;
    std::map<size_t, std::deque<bytes>> answers_;
};

// A relay's OK to RESERVE: `variant` picks the voucher (signed by relay 0 for the host, for
// another peer, none, or signed by another key), `when` the expiry (none, past or to come).
struct reserveAnswer {
    bytes frame;
    bool validVoucher;
    bool hasExpiry;
    bool live;
};

reserveAnswer makeReserveAnswer(size_t relay, unsigned variant, uint8_t when) {
    const uint64_t now = unixNow();
    uint64_t expire = when == 0 ? 0 : (when & 1) ? now - when : now + 60 * static_cast<uint64_t>(when);
    hopMessage answer;
    answer.type = hopType::status;
    answer.status = status::ok;
    answer.reservation = reservationInfo{
        expire, {addr("/ip4/1.2.3.4/tcp/4001/p2p/" + relayPeer(relay).toString())}, std::nullopt};
    const peerId self = hostKey().peerId();
    bool valid = true;
    switch (variant % 4) {
        case 0:
            answer.reservation->voucher =
                sealVoucher(fuzzing::testIdentity(0), {relayPeer(0), self, expire}).value();
            valid = relay == 0;
            break;
        case 1:
            answer.reservation->voucher =
                sealVoucher(fuzzing::testIdentity(0), {relayPeer(0), fuzzing::somePeer(7), expire}).value();
            valid = false;
            break;
        case 2:
            break;
        case 3:
            // Signed by a key that is not the relay's it names: the signer check refuses it.
            answer.reservation->voucher =
                sealVoucher(fuzzing::testIdentity(1), {relayPeer(0), self, expire}).value();
            valid = false;
            break;
    }
    return {encodeFrame(answer), valid, expire != 0, expire > now};
}

void checkReserve(clientUnderTest& host, size_t n, const std::optional<reserveAnswer>& expected,
                  bool relayedOnly, const std::tuple<error_code, reservation>& result) {
    const auto& [ec, r] = result;
    auto kept = host.client().reservationWith(relayPeer(n));
    // Reservations travel over direct connections only.
    if (relayedOnly) check(ec.failed());
    // A failure leaves an earlier reservation as it was; a success names the relay asked.
    if (!ec) {
        check(r.relay == relayPeer(n));
        check(kept.has_value() == (r.expire > std::chrono::system_clock::now()));
        if (r.voucher) check(r.voucher->relay == relayPeer(n) && r.voucher->peer == host.id());
    }
    if (!expected) return;
    if (relayedOnly) {
        check(ec == relay::errc::relayedConnection);
    } else if (!expected->hasExpiry) {
        check(ec == relay::errc::malformedMessage);
    } else if (!expected->validVoucher) {
        check(ec == relay::errc::invalidVoucher);
    } else {
        check(!ec && kept.has_value() == expected->live);
    }
}

// The host's answer on a STOP stream.
std::optional<stopMessage> stopAnswer(const scriptedStream& s) {
    auto body = fuzzing::frameAfterNegotiation(s.written());
    if (!body) return std::nullopt;
    auto m = decodeStopMessage(*body);
    check(m.has_value());
    return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static clientUnderTest host;
    host.begin(p2p::fuzzing::readSizeFor(data[0]));
    std::span<const uint8_t> input(data + 1, size - 1);
    while (!input.empty()) {
        const uint8_t op = input[0];
        input = input.subspan(1);
        const size_t n = ((op >> 3) & 3) % relayCount;
        const unsigned variant = op >> 5;
        switch (static_cast<clientStep>(op % 8)) {
            case clientStep::connect:
                host.connect(n, variant & 1);
                host.settle();
                break;
            case clientStep::reserve: {
                if (input.empty()) break;
                auto answer = makeReserveAnswer(n, variant, input[0]);
                input = input.subspan(1);
                if (!host.connectionOf(n)) break;
                const bool next = host.queueAnswer(n, answer.frame);
                const bool relayedOnly = host.onlyRelayed(n);
                auto result = host.reserve(n);
                checkReserve(host, n, next ? std::optional(answer) : std::nullopt, relayedOnly, result);
                break;
            }
            case clientStep::reserveQueued: {
                if (!host.connectionOf(n)) break;
                const bool relayedOnly = host.onlyRelayed(n);
                auto result = host.reserve(n);
                checkReserve(host, n, std::nullopt, relayedOnly, result);
                break;
            }
            case clientStep::answerBytes: {
                auto piece = takePiece(input);
                host.queueAnswer(n, bytes(piece.begin(), piece.end()));
                break;
            }
            case clientStep::dial: {
                hopMessage answer;
                answer.type = hopType::status;
                static constexpr status statuses[] = {status::ok, status::noReservation,
                                                      status::connectionFailed,
                                                      status::resourceLimitExceeded};
                answer.status = statuses[variant % 4];
                bytes frame = encodeFrame(answer);
                append(frame, takePiece(input));
                host.queueAnswer(n, std::move(frame));
                host.dial(n, fuzzing::somePeer(40));
                break;
            }
            case clientStep::stopConnect: {  // from a peer, from the host itself, or without a peer
                stopMessage request;
                request.type = stopType::connect;
                const peerId initiator = variant % 3 == 1 ? host.id() : fuzzing::somePeer(30);
                if (variant % 3 != 2) request.peer = peerInfo{initiator, {}};
                const bool reserved = host.client().reservationWith(relayPeer(n)).has_value();
                bytes incoming = encodeFrame(request);
                append(incoming, takePiece(input));
                auto s = host.stop(n, incoming);
                if (!s) break;
                auto answer = stopAnswer(*s);
                check(answer && answer->type == stopType::status && answer->status);
                if (variant % 3 == 2) {
                    check(answer->status == status::malformedMessage);
                } else if (variant % 3 == 1 || !reserved) {
                    check(answer->status == status::permissionDenied);
                } else {
                    check(answer->status == status::ok);
                }
                break;
            }
            case clientStep::stopBytes:
                host.stop(n, takePiece(input));
                break;
            case clientStep::disconnect:
                host.disconnect(n);
                check(!host.client().reservationWith(relayPeer(n)));
                break;
        }
        for (size_t r = 0; r < relayCount; ++r)
            if (host.client().reservationWith(relayPeer(r))) check(host.hasDirectConnection(r));
    }
    host.end();
    return 0;
}
