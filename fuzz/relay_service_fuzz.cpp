// The relay's hop service on live streams: a real host with the relay service, and remote
// peers played by the input over in-memory connections (memory_connection.hpp). The input is
// a sequence of steps (relay_steps.hpp): peers connect (directly, several from one address,
// over IPv6, or through another relay), send RESERVE and CONNECT requests or any bytes on hop
// streams, get the answers to the relay's STOP requests queued, and disconnect. After each
// step the host runs until it has nothing left to do, and the service's bookkeeping is
// checked against what it answered:
//   - an OK to RESERVE carries a voucher signed by the relay for that peer and the relay's
//     public addresses, and leaves the peer with a reservation; a refusal leaves things as
//     they were (a peer renewing from an address at its limit keeps its earlier slot);
//   - requests over relayed connections, and circuits to oneself or to the relay, are refused;
//   - an OK to CONNECT follows a STOP request to the target naming the caller;
//   - no more reservations than the limit, none for a peer without a direct connection, no
//     peer in more circuits than its share, and no circuit left counted once its caller's
//     stream has ended (a caller may hold its stream open, so circuits outlive their step).
// The host is built once per process; at the end of each input every peer disconnects, which
// must leave the relay with no connection, reservation or circuit, as it started.

#include "fuzz/feed_stream.hpp"
#include "fuzz/fuzz_checks.hpp"
#include "fuzz/memory_connection.hpp"
#include "fuzz/relay_exchange.hpp"
#include "fuzz/relay_steps.hpp"
#include "fuzz/test_keys.hpp"

#include "p2p/host/basic_host.hpp"
#include "p2p/protocol/relay/messages.hpp"
#include "p2p/protocol/relay/service.hpp"
#include "p2p/protocol/relay/voucher.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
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
using p2p::fuzzing::memoryConnection;
using p2p::fuzzing::scriptedStream;
using p2p::fuzzing::serviceStep;
using p2p::fuzzing::takePiece;

constexpr size_t peerCount = 4;

resourceLimits smallLimits() {
    resourceLimits limits;
    limits.maxReservations = 3;
    limits.maxReservationsPerIp = 2;
    limits.maxReservationsPerSubnet = 3;
    limits.maxCircuitsPerPeer = 2;
    return limits;
}

multiaddr addr(const std::string& text) {
    return multiaddr::fromString(text).value();
}

const multiaddr& publicAddress() {
    static const multiaddr a = addr("/ip4/1.2.3.4/tcp/4001");
    return a;
}

peerId remotePeer(size_t n) {
    return fuzzing::somePeer(static_cast<uint8_t>(10 + n));
}

// Where peer `n` connects from, by variant.
multiaddr remoteAddress(size_t n, unsigned variant) {
    switch (variant % 4) {
        case 0:
            return addr("/ip4/10.0.0." + std::to_string(n + 1) + "/tcp/4001");
        case 1:
            return addr("/ip4/10.0.0.1/tcp/" + std::to_string(5000 + n));
        case 2:
            return addr("/ip6/2001:db8::" + std::to_string(n + 1) + "/udp/4001/quic-v1");
        default:
            return addr("/ip4/10.0.0.9/tcp/4001/p2p/" + fuzzing::somePeer(99).toString() + "/p2p-circuit");
    }
}

// The relay's answer on a hop stream: after its confirmation of the header and the protocol.
std::optional<hopMessage> hopAnswer(const scriptedStream& s) {
    auto body = fuzzing::frameAfterNegotiation(s.written());
    if (!body) return std::nullopt;
    auto m = decodeHopMessage(*body);
    check(m.has_value());  // the relay writes only messages it can read back
    return *m;
}

// The relay's request on a STOP stream: after its header and proposal.
std::optional<stopMessage> stopRequest(const scriptedStream& s) {
    auto body = fuzzing::frameAfterNegotiation(s.written());
    if (!body) return std::nullopt;
    auto m = decodeStopMessage(*body);
    check(m.has_value());
    return *m;
}

class relayUnderTest {
public:
    relayUnderTest() {
        host_ = basicHost::create(io_.get_executor(), fuzzing::testIdentity(0), hostConfig{});
        host_->addAddressSource([] {
            return std::vector<multiaddr>{addr("/ip4/10.0.0.100/tcp/4001"), publicAddress()};
        });
        serviceOptions options;
        options.limits = smallLimits();
        service_ = relayService::start(host_, options);
    }

    ~relayUnderTest() {
        service_->close();
        host_->close();
        settle();
    }

    // Starts an input whose streams return `chunk` bytes a read.
    void begin(size_t chunk) { chunk_ = chunk; }

    // Ends an input: every peer leaves, which must leave the relay as it started.
    void end() {
        for (size_t n = 0; n < peerCount; ++n) disconnect(n);
        settle();
        stopAnswers_.clear();
        check(liveCircuits().empty());
        check(host_->network()->connections().empty());
        check(service_->reservationCount() == 0 && service_->stats().reservations.load() == 0);
        check(service_->circuitCount() == 0 && service_->stats().circuits.load() == 0);
    }

    // Runs the host until nothing is left to do without new input.
    void settle() {
        while (io_.poll() > 0) {
        }
        io_.restart();
    }

    std::shared_ptr<memoryConnection> connect(size_t n, unsigned variant) {
        memoryConnection::ends e{host_->id(), remotePeer(n), addr("/ip4/10.0.0.100/tcp/4001"),
                                 remoteAddress(n, variant), direction::inbound};
        auto answer = [this, n](std::span<const uint8_t> written) { return stopAnswer(n, written); };
        auto c = std::make_shared<memoryConnection>(io_, std::move(e), answer, chunk_);
        if (host_->network()->addConnection(c)) return nullptr;
        connections_[n].push_back(c);
        return c;
    }

    // The peer's newest open connection, made directly when it has none.
    std::shared_ptr<memoryConnection> connectionOf(size_t n) {
        auto& list = connections_[n];
        std::erase_if(list, [](const auto& c) { return c->isClosed(); });
        if (!list.empty()) return list.back();
        return connect(n, 0);
    }

    // What peer `n` answers when the relay opens a stream to it: STOP requests get the next
    // queued answer, anything else (identify) nothing.
    bytes stopAnswer(size_t n, std::span<const uint8_t> written) {
        std::string_view text(reinterpret_cast<const char*>(written.data()), written.size());
        if (text.find(stopProtocolId) == std::string_view::npos || stopAnswers_[n].empty()) return {};
        bytes out = fuzzing::negotiation(stopProtocolId);
        append(out, stopAnswers_[n].front());
        stopAnswers_[n].pop_front();
        return out;
    }

    // A hop stream from peer `n` carrying `request` after the negotiation, then ended or held
    // open.
    std::shared_ptr<scriptedStream> hop(size_t n, std::span<const uint8_t> request, bool negotiate = true,
                                        bool holdOpen = false) {
        auto c = connectionOf(n);
        if (!c) return nullptr;
        bytes incoming;
        if (negotiate) incoming = fuzzing::negotiation(hopProtocolId);
        append(incoming, request);
        return c->deliver(std::move(incoming), holdOpen);
    }

    // A circuit the relay opened from peer `n` to `target` on a caller's stream held open: it
    // lasts until that stream is reset.
    void opened(size_t n, const peerId& target, std::shared_ptr<scriptedStream> caller) {
        circuits_.push_back({remotePeer(n), target, std::move(caller)});
    }
    // The circuits still open, as the callers see them.
    std::vector<std::pair<peerId, peerId>> liveCircuits() {
        std::erase_if(circuits_, [](const auto& c) { return c.caller->isReset(); });
        std::vector<std::pair<peerId, peerId>> out;
        for (const auto& c : circuits_) out.emplace_back(c.initiator, c.target);
        return out;
    }

    void queueStopAnswer(size_t n, bytes answer) { stopAnswers_[n].push_back(std::move(answer)); }

    void disconnect(size_t n) {
        host_->network()->closePeer(remotePeer(n));
        connections_[n].clear();
    }

    bool hasDirectConnection(size_t n) const {
        for (const auto& c : host_->network()->connectionsToPeer(remotePeer(n)))
            if (!c.isRelayed()) return true;
        return false;
    }

    // Whether the relay sent peer `n` a STOP request naming `initiator`.
    bool askedToConnect(size_t n, const peerId& initiator) const {
        auto it = connections_.find(n);
        if (it == connections_.end()) return false;
        for (const auto& c : it->second)
            for (const auto& s : c->opened())
                if (auto m = stopRequest(*s);
                    m && m->type == stopType::connect && m->peer && m->peer->id == initiator)
                    return true;
        return false;
    }

    relayService& service() { return *service_; }
    const peerId& id() const { return host_->id(); }

private:
    boost::asio::io_context io_;
    size_t chunk_ = 1;
    std::shared_ptr<basicHost> host_;
    std::shared_ptr<relayService> service_;
    std::map<size_t, std::vector<std::shared_ptr<memoryConnection>>> connections_;
    std::map<size_t, std::deque<bytes>> stopAnswers_;
    struct circuit {
        peerId initiator, target;
        std::shared_ptr<scriptedStream> caller;
    };
    std::vector<circuit> circuits_;
};

// The checks on the answer to a RESERVE from peer `n`.
void checkReserveAnswer(relayUnderTest& relay, size_t n, bool relayed, bool before, const scriptedStream& s) {
    const peerId peer = remotePeer(n);
    const bool after = relay.service().hasReservation(peer);
    auto answer = hopAnswer(s);
    if (relayed) {
        check(answer && answer->status == status::permissionDenied && after == before);
        return;
    }
    if (!answer) return;  // the peer reset the stream before the answer
    check(answer->type == hopType::status);
    if (answer->status == status::ok) {
        check(after && answer->reservation && answer->reservation->voucher);
        auto voucher = openVoucher(*answer->reservation->voucher);
        check(voucher && voucher->relay == relay.id() && voucher->peer == peer &&
              voucher->expiration == answer->reservation->expire);
        // Only the public address is offered when there is one, as an address of the relay.
        check(answer->reservation->addrs.size() == 1 &&
              answer->reservation->addrs[0].splitPeerId().transport == publicAddress() &&
              answer->reservation->addrs[0].peerId() == relay.id());
    } else {
        check(answer->status == status::reservationRefused && after == before);
    }
}

// The checks on the answer to a CONNECT from peer `n` to `target`, on a caller's stream held
// open or not; true when the relay answered OK.
bool checkConnectAnswer(relayUnderTest& relay, size_t n, const peerId& target, bool relayed,
                        const scriptedStream& s) {
    const peerId initiator = remotePeer(n);
    auto answer = hopAnswer(s);
    if (!answer) return false;
    check(answer->type == hopType::status && answer->status.has_value());
    if (relayed || target == initiator || target == relay.id())
        check(answer->status == status::permissionDenied);
    if (answer->status != status::ok) return false;
    for (size_t t = 0; t < peerCount; ++t)
        if (remotePeer(t) == target) check(relay.askedToConnect(t, initiator));
    return true;
}

// The checks that hold whenever the relay is idle.
void checkIdle(relayUnderTest& relay) {
    auto& service = relay.service();
    check(service.reservationCount() <= smallLimits().maxReservations);
    check(service.stats().reservations.load() == service.reservationCount());
    // Only circuits whose caller holds its stream open are left, each peer in no more than
    // its share.
    auto circuits = relay.liveCircuits();
    check(service.circuitCount() == circuits.size() && service.stats().circuits.load() == circuits.size());
    for (size_t n = 0; n < peerCount; ++n) {
        auto involved = std::count_if(circuits.begin(), circuits.end(), [&](const auto& c) {
            return c.first == remotePeer(n) || c.second == remotePeer(n);
        });
        check(static_cast<size_t>(involved) <= smallLimits().maxCircuitsPerPeer);
    }
    for (size_t n = 0; n < peerCount; ++n)
        if (service.hasReservation(remotePeer(n))) check(relay.hasDirectConnection(n));
}

peerId targetOf(uint8_t choice, const relayUnderTest& relay) {
    switch (choice % 6) {
        case 4:
            return relay.id();
        case 5:
            return fuzzing::somePeer(98);
        default:
            return remotePeer(choice % 6);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static relayUnderTest relay;
    relay.begin(p2p::fuzzing::readSizeFor(data[0]));
    std::span<const uint8_t> input(data + 1, size - 1);
    while (!input.empty()) {
        const uint8_t op = input[0];
        input = input.subspan(1);
        const size_t n = (op >> 3) % peerCount;
        const unsigned variant = op >> 5;
        const peerId peer = remotePeer(n);
        switch (static_cast<serviceStep>(op % 8)) {
            case serviceStep::connect:
                relay.connect(n, variant);
                relay.settle();
                break;
            case serviceStep::reserve: {
                hopMessage request;
                request.type = hopType::reserve;
                auto c = relay.connectionOf(n);
                if (!c) break;
                const bool relayed = c->remoteAddress().isRelayed();
                const bool before = relay.service().hasReservation(peer);
                auto s = relay.hop(n, encodeFrame(request));
                relay.settle();
                if (s) checkReserveAnswer(relay, n, relayed, before, *s);
                break;
            }
            case serviceStep::connectRequest: {
                if (input.empty()) break;
                const peerId target = targetOf(input[0], relay);
                input = input.subspan(1);
                hopMessage request;
                request.type = hopType::connect;
                request.peer = peerInfo{target, {}};
                bytes incoming = encodeFrame(request);
                append(incoming, takePiece(input));
                auto c = relay.connectionOf(n);
                if (!c) break;
                const bool relayed = c->remoteAddress().isRelayed();
                // Variant bit 0: the caller keeps its stream open, so the circuit outlives the step.
                const bool holdOpen = variant & 1;
                auto s = relay.hop(n, incoming, true, holdOpen);
                relay.settle();
                if (s && checkConnectAnswer(relay, n, target, relayed, *s) && holdOpen)
                    relay.opened(n, target, s);
                break;
            }
            case serviceStep::hopBytes:
                relay.hop(n, takePiece(input));
                relay.settle();
                break;
            case serviceStep::streamBytes:
                relay.hop(n, takePiece(input), false);
                relay.settle();
                break;
            case serviceStep::stopAnswer: {
                stopMessage answer;
                answer.type = stopType::status;
                static constexpr std::array statuses{status::ok, status::ok, status::connectionFailed,
                                                     status::permissionDenied};
                answer.status = statuses[variant % statuses.size()];
                bytes out = encodeFrame(answer);
                append(out, takePiece(input));
                relay.queueStopAnswer(n, std::move(out));
                break;
            }
            case serviceStep::stopAnswerBytes: {
                auto piece = takePiece(input);
                relay.queueStopAnswer(n, bytes(piece.begin(), piece.end()));
                break;
            }
            case serviceStep::disconnect:
                relay.disconnect(n);
                relay.settle();
                check(!relay.service().hasReservation(peer));
                break;
        }
        checkIdle(relay);
    }
    relay.end();
    return 0;
}
