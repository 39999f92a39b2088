/*
 * Joins the two layers of a finished upgrade behind one connection object. Questions about peers
 * and keys go to the secured stream, while opening, accepting, closing and the closed state go to
 * the muxer session. Addresses, direction and protocol names are held here as values fixed at
 * construction, so answering them touches neither layer.
 */
#pragma once
// A connection made of a secured byte stream and the muxer session running over it.

#include "p2p/core/connection.hpp"

namespace p2p {

class upgradedConnection : public connection {
public:
    // Both pointers must be non-null, since the accessors below dereference them unchecked.
    upgradedConnection(std::shared_ptr<secureConnection> secure, std::shared_ptr<muxedSession> session,
                       multiaddr local, multiaddr remote, direction dir, std::string security,
                       std::string muxer)
        : secure_(std::move(secure)),
          session_(std::move(session)),
          local_(std::move(local)),
          remote_(std::move(remote)),
          dir_(dir),
          security_(std::move(security)),
          muxer_(std::move(muxer)) {}

    const peerId& localPeer() const override { return secure_->localPeer(); }
    const peerId& remotePeer() const override { return secure_->remotePeer(); }
    std::shared_ptr<const publicKey> remotePublicKey() const override { return secure_->remotePublicKey(); }
    multiaddr localAddress() const override { return local_; }
    multiaddr remoteAddress() const override { return remote_; }
    direction dir() const override { return dir_; }
    // The view points into security_, so it is valid only while this connection lives; the same
    // holds for muxerProtocol().
    std::string_view securityProtocol() const override { return security_; }
    std::string_view muxerProtocol() const override { return muxer_; }

    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncOpenStream() override {
        return session_->asyncOpenStream();
    }
    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncAcceptStream() override {
        return session_->asyncAcceptStream();
    }
    // Only the session is told to close; secure_ stays held until this object goes.
    void close() override { session_->close(); }
    bool isClosed() const override { return session_->isClosed(); }

private:
    std::shared_ptr<secureConnection> secure_;
    std::shared_ptr<muxedSession> session_;
    multiaddr local_, remote_;
    direction dir_;
    std::string security_, muxer_;
};

}  // namespace p2p
