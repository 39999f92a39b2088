#pragma once
// What the stack's transports, security handshakes and muxers hand each other, from the raw
// transport connection up to the multiplexed connection the host keeps.
//
//   rawConnection --securityTransport--> secureConnection --muxerFactory--> muxedSession
//        (tcp, ws)                         (noise, tls)                        (yamux)
//   and upgradedConnection = secureConnection + muxedSession, or a QUIC connection, both
//   exposed to the host as `connection`.

#include "p2p/core/asio.hpp"
#include "p2p/core/byte_stream.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace p2p {

class publicKey;

enum class direction { inbound, outbound };

// A transport-level connection before security: knows its two addresses only.
class rawConnection : public byteStream {
public:
    virtual multiaddr localAddress() const = 0;
    virtual multiaddr remoteAddress() const = 0;
};

// An authenticated, encrypted byte stream to one known peer.
class secureConnection : public byteStream {
public:
    virtual const peerId& localPeer() const = 0;
    virtual const peerId& remotePeer() const = 0;
    virtual std::shared_ptr<const publicKey> remotePublicKey() const = 0;
};

// One stream of a multiplexed connection. close() is a reset (both directions, abrupt);
// asyncCloseWrite() is the orderly half-close.
class muxedStream : public byteStream {
public:
    virtual uint64_t id() const = 0;
};

using muxedStreamPtr = std::shared_ptr<muxedStream>;

class muxedSession {
public:
    virtual ~muxedSession() = default;
    // Opens a new outbound stream. Fails once the session is closed or the peer went away.
    virtual awaitable<std::tuple<error_code, muxedStreamPtr>> asyncOpenStream() = 0;
    // Waits for the next inbound stream; fails with operation_aborted once the session closes.
    virtual awaitable<std::tuple<error_code, muxedStreamPtr>> asyncAcceptStream() = 0;
    // Ends the session and every stream in it.
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
};

// A connection the host keeps: secured and multiplexed, to one peer.
class connection {
public:
    virtual ~connection() = default;
    virtual const peerId& localPeer() const = 0;
    virtual const peerId& remotePeer() const = 0;
    virtual std::shared_ptr<const publicKey> remotePublicKey() const = 0;
    virtual multiaddr localAddress() const = 0;
    virtual multiaddr remoteAddress() const = 0;
    virtual direction dir() const = 0;
    // "/noise", "/tls/1.0.0"; "/yamux/1.0.0" or "" for transports with native streams.
    virtual std::string_view securityProtocol() const = 0;
    virtual std::string_view muxerProtocol() const = 0;

    virtual awaitable<std::tuple<error_code, muxedStreamPtr>> asyncOpenStream() = 0;
    virtual awaitable<std::tuple<error_code, muxedStreamPtr>> asyncAcceptStream() = 0;
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
};

using connectionPtr = std::shared_ptr<connection>;

}  // namespace p2p
