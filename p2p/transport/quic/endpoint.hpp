#pragma once
// One UDP socket and every QUIC connection on it, inbound and outbound. Sending outbound
// connections from the listening socket is what lets hole punching work: the NAT mapping a
// peer sees for our dial is the one it can reach back through.
//
// 1. A readable socket is drained in batches (GRO: one read can return many datagrams).
// 2. Each datagram is routed by its destination connection ID (RFC 9000 section 5.2); an
//    Initial packet for an unknown ID opens a server connection when we listen; anything else
//    unknown (garbage, stray packets) is dropped without a reply.
// 3. After the batch every connection that received something flushes once (ACKs, data, timer).
// Packets leave in GSO batches (UDP_SEGMENT) when the kernel takes them, else one by one.
//
// Lifetime: held by its listener and by its connections; closes its socket when it neither
// listens nor carries a connection. Network thread only.

#include "p2p/core/asio.hpp"
#include "p2p/transport/pending_handshakes.hpp"
#include "p2p/transport/quic/config.hpp"
#include "p2p/transport/quic/tls_context.hpp"

#include <ngtcp2/ngtcp2.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace p2p::quic {

class session;

// A connection ID as a map key.
struct cidKey {
    uint8_t length = 0;
    std::array<uint8_t, NGTCP2_MAX_CIDLEN> bytes{};

    cidKey(const uint8_t* data, size_t size);
    explicit cidKey(const ngtcp2_cid& cid) : cidKey(cid.data, cid.datalen) {}
    friend bool operator==(const cidKey&, const cidKey&) = default;
};

struct cidHash {
    size_t operator()(const cidKey& key) const noexcept;
};

class endpoint : public std::enable_shared_from_this<endpoint> {
public:
    // Length of every connection ID we issue; short-header packets do not carry it.
    static constexpr size_t cidLength = 16;
    // Datagrams read per wake-up before other work gets a turn.
    static constexpr size_t maxDatagramsPerBatch = 256;

    // Binds a UDP socket to `local` (port 0 picks one).
    static result<std::shared_ptr<endpoint>> open(executor ex, const asio::ip::udp::endpoint& local,
                                                  std::shared_ptr<const tlsContext> tls, const config& cfg);
    ~endpoint();

    const asio::ip::udp::endpoint& localEndpoint() const { return local_; }
    bool isOpen() const { return socket_.is_open(); }
    const config& settings() const { return config_; }
    const std::shared_ptr<const tlsContext>& tls() const { return tls_; }
    executor getExecutor() { return socket_.get_executor(); }

    // Accepting: while listening, Initial packets for unknown connection IDs start
    // handshakes; established ones queue for asyncAccept.
    void startListening();
    void stopListening();
    bool isListening() const { return listening_; }
    // The next established inbound connection; operation_aborted once listening stops.
    awaitable<std::tuple<error_code, std::shared_ptr<session>>> asyncAccept();

    // Starts a handshake with `remote`, which must authenticate as `expected`.
    result<std::shared_ptr<session>> connect(const asio::ip::udp::endpoint& remote, const peerId& expected);

    // Sends one datagram outside any connection, e.g. to open a NAT mapping.
    error_code sendDatagram(const asio::ip::udp::endpoint& to, std::span<const uint8_t> payload);

    // Closes the socket and ends every connection on it without a word to the peers.
    void close();

    // --- for sessions ---
    // Routes the session's connection IDs to it and keeps it until removeSession.
    void adoptSession(const std::shared_ptr<session>& adopted);
    void addCid(const ngtcp2_cid& cid, session* owner);
    void removeCid(const ngtcp2_cid& cid);
    // A server session finished its handshake: hand it to asyncAccept.
    void sessionEstablished(const std::shared_ptr<session>& established);
    // A session is over: forget it and its connection IDs.
    void removeSession(session* finished);
    // Sends `size` bytes holding packets of `segment` bytes (the last may be shorter), all to
    // `to`. would_block leaves nothing sent: the caller keeps the bytes and waits for
    // onWritable. Other failures are reported as sent: QUIC treats them as loss.
    error_code send(const ngtcp2_addr& to, const uint8_t* data, size_t size, size_t segment);
    // Calls session::onWritable once the socket takes datagrams again.
    void waitWritable(const std::shared_ptr<session>& waiter);
    const ngtcp2_addr& localAddr() const { return localAddr_; }
    // Secret for stateless reset tokens of the connection IDs we issue.
    std::span<const uint8_t> resetSecret() const { return resetSecret_; }

private:
    endpoint(executor ex, std::shared_ptr<const tlsContext> tls, const config& cfg);

    static awaitable<void> receiveLoop(std::shared_ptr<endpoint> self);
    void receiveBatch();
    void dispatch(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from);
    void acceptInitial(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from);
    void sendVersionNegotiation(const ngtcp2_version_cid& vc, const asio::ip::udp::endpoint& to);
    void closeIfUnused();
    void forgetPending(session* s);
    // Ends the handshake that gave its slot to a newer one.
    void evictPending(pendingHandshakes::id oldest);

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    ngtcp2_addr localAddr_{};
    std::shared_ptr<const tlsContext> tls_;
    config config_;
    std::array<uint8_t, 32> resetSecret_{};
    bool gso_ = true;  // cleared the first time the kernel refuses UDP_SEGMENT

    std::unordered_map<session*, std::shared_ptr<session>> sessions_;
    std::unordered_map<cidKey, session*, cidHash> cids_;
    // Inbound sessions not yet established, with the handshake each is counted as, both ways.
    std::unordered_map<session*, pendingHandshakes::id> pendingHandshakes_;
    std::unordered_map<pendingHandshakes::id, session*> pendingSessions_;
    pendingHandshakes pendingCount_;

    bool listening_ = false;
    std::deque<std::shared_ptr<session>> acceptQueue_;
    asio::steady_timer acceptWake_;

    std::vector<std::weak_ptr<session>> writeWaiters_;
    bool waitingWritable_ = false;

    // Sessions that received packets in the current batch, flushed once at its end.
    std::vector<std::shared_ptr<session>> touched_;
    std::unique_ptr<uint8_t[]> receiveBuffer_;
};

}  // namespace p2p::quic
