#pragma once
// Hole punching over QUIC. The client dials the peer from its listening socket (the QUIC
// transport always leaves from there); the server sends packets of random bytes from its
// listening socket to the client's address every 10 to 200 milliseconds (DCUtR,
// "Simultaneous Connect") until the attempt ends. Those packets open the server's NAT for the
// client's handshake packets, whose connection then arrives through the server's listener.

#include "p2p/core/async_host.hpp"
#include "p2p/protocol/holepunch/puncher.hpp"
#include "p2p/transport/quic/transport.hpp"

#include <random>

namespace p2p::holepunch {

class quicPuncher final : public puncher, public std::enable_shared_from_this<quicPuncher> {
public:
    static constexpr std::chrono::milliseconds minInterval{10};
    static constexpr std::chrono::milliseconds maxInterval{200};
    static constexpr size_t packetSize = 64;

    quicPuncher(std::weak_ptr<asyncHost> host, std::shared_ptr<quic::quicTransport> transport);

    bool handles(const multiaddr& address) const override;
    bool ready() const override;
    awaitable<std::tuple<error_code, connectionPtr>> asyncPunch(
        multiaddr address, peerId peer, role r, std::shared_ptr<punchAttempt> attempt) override;

private:
    awaitable<error_code> sendPackets(multiaddr address, std::shared_ptr<punchAttempt> attempt);

    std::weak_ptr<asyncHost> host_;
    std::shared_ptr<quic::quicTransport> transport_;
    std::minstd_rand random_;
};

}  // namespace p2p::holepunch
