#pragma once
// The QUIC v1 transport (https://github.com/libp2p/specs/blob/master/quic/README.md): dials
// and listens on /ip4|ip6/.../udp/N/quic-v1. QUIC brings its own security (libp2p TLS) and
// streams, so connections come out ready for the host with no upgrader.
//
// Each listen address gets its own UDP socket; dials leave from a listening socket of the
// same address family when there is one (so hole punching sees the listening port's NAT
// mapping), else from one shared socket on an ephemeral port.
//
// Thread affinity: everything runs on the executor given at construction.

#include "p2p/core/transport.hpp"
#include "p2p/transport/quic/config.hpp"
#include "p2p/transport/quic/tls_context.hpp"

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <span>
#include <vector>

namespace p2p::quic {

class endpoint;

class quicTransport final : public transport, public std::enable_shared_from_this<quicTransport> {
public:
    // A transport authenticating as `hostKey`'s peer. `certificate` shapes the certificate we
    // present (tests make ones a peer must refuse).
    static result<std::shared_ptr<quicTransport>> create(executor ex, const privateKey& hostKey,
                                                         config cfg = {},
                                                         const tls::certificateOptions& certificate = {});
    quicTransport(executor ex, std::shared_ptr<const tlsContext> tls, config cfg);
    // Closes every connection and socket.
    ~quicTransport() override;

    std::string_view name() const override { return "quic-v1"; }
    bool canDial(const multiaddr& address) const override;
    bool canListen(const multiaddr& address) const override;
    awaitable<std::tuple<error_code, connectionPtr>> asyncDial(multiaddr address, peerId expected) override;
    result<listenerPtr> listen(const multiaddr& address) override;

    // Sends one datagram to `to` from the socket a dial there would use: the first packets of
    // a hole punch. errc::unsupportedAddress for non-QUIC addresses.
    error_code sendDatagram(const multiaddr& to, std::span<const uint8_t> payload);

    // Closes every connection (CONNECTION_CLOSE) and every socket; listeners stop.
    void close();

private:
    result<std::shared_ptr<endpoint>> endpointFor(const asio::ip::udp::endpoint& remote);

    executor ex_;
    std::shared_ptr<const tlsContext> tls_;
    config config_;
    std::vector<std::weak_ptr<endpoint>> endpoints_;
};

}  // namespace p2p::quic
