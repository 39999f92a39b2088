#pragma once
// A QUIC connection as the host sees it: secured by TLS inside QUIC, with QUIC's native
// streams, so it reports no separate security protocol or muxer (as go-libp2p does).
// Dropping the last reference closes the connection (CONNECTION_CLOSE): nothing else could
// use it, and the peer should not wait for the idle timeout. Network thread only.

#include "p2p/core/connection.hpp"

#include <memory>

namespace p2p::quic {

class session;

class quicConnection final : public connection {
public:
    quicConnection(std::shared_ptr<session> s, direction dir);
    ~quicConnection() override;

    const peerId& localPeer() const override;
    const peerId& remotePeer() const override;
    std::shared_ptr<const publicKey> remotePublicKey() const override;
    multiaddr localAddress() const override;
    multiaddr remoteAddress() const override;
    direction dir() const override { return direction_; }
    std::string_view securityProtocol() const override { return ""; }
    std::string_view muxerProtocol() const override { return ""; }

    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncOpenStream() override;
    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncAcceptStream() override;
    void close() override;
    bool isClosed() const override;

    // Why the connection ended (errc::idleTimeout, errc::closedByPeer, ...); empty while open.
    error_code endError() const;

private:
    std::shared_ptr<session> session_;
    direction direction_;
};

}  // namespace p2p::quic
