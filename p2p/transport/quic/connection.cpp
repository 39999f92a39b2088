/*
 * Presents a session as the host's connection by forwarding calls to it; the only state added is
 * the direction. Endpoints are turned into multiaddresses on each call.
 */
#include "p2p/transport/quic/connection.hpp"

#include "p2p/transport/quic/address.hpp"
#include "p2p/transport/quic/session.hpp"

namespace p2p::quic {

quicConnection::quicConnection(std::shared_ptr<session> s, direction dir)
    : session_(std::move(s)), direction_(dir) {}

quicConnection::~quicConnection() {
    // Others may share the session, so releasing our pointer alone need not end it. This also runs
    // after an explicit close().
    session_->close();
}

const peerId& quicConnection::localPeer() const {
    return session_->localPeer();
}

const peerId& quicConnection::remotePeer() const {
    return session_->remotePeer();
}

std::shared_ptr<const publicKey> quicConnection::remotePublicKey() const {
    return session_->remotePublicKey();
}

multiaddr quicConnection::localAddress() const {
    return toQuicAddress(session_->localEndpoint());
}

multiaddr quicConnection::remoteAddress() const {
    return toQuicAddress(session_->remoteEndpoint());
}

awaitable<std::tuple<error_code, muxedStreamPtr>> quicConnection::asyncOpenStream() {
    // Not a coroutine itself: it returns the session's awaitable directly, which does not keep
    // this object alive.
    return session_->asyncOpenStream();
}

awaitable<std::tuple<error_code, muxedStreamPtr>> quicConnection::asyncAcceptStream() {
    return session_->asyncAcceptStream();
}

void quicConnection::close() {
    session_->close();
}

bool quicConnection::isClosed() const {
    return session_->isClosed();
}

error_code quicConnection::endError() const {
    return session_->endError();
}

}  // namespace p2p::quic
