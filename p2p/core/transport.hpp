#pragma once
// Transports dial and listen; security transports and muxers upgrade what they produce.
// Only the host builder knows concrete types; everything else meets through these.

#include "p2p/core/connection.hpp"

#include <chrono>
#include <vector>

namespace p2p {

class privateKey;

class securityTransport {
public:
    virtual ~securityTransport() = default;
    virtual std::string_view protocolId() const = 0;
    // Runs the handshake as initiator. `expected`: the peer we meant to reach; a different
    // authenticated peer fails the handshake.
    virtual awaitable<std::tuple<error_code, std::shared_ptr<secureConnection>>> asyncSecureOutbound(
        std::shared_ptr<byteStream> raw, std::optional<peerId> expected) = 0;
    virtual awaitable<std::tuple<error_code, std::shared_ptr<secureConnection>>> asyncSecureInbound(
        std::shared_ptr<byteStream> raw) = 0;
};

class muxerFactory {
public:
    virtual ~muxerFactory() = default;
    virtual std::string_view protocolId() const = 0;
    // Starts a session over the secured connection; `initiator` picks stream id parity.
    virtual std::shared_ptr<muxedSession> newSession(std::shared_ptr<secureConnection> conn,
                                                     bool initiator) = 0;
};

class listener {
public:
    virtual ~listener() = default;
    virtual multiaddr address() const = 0;
    // Next upgraded inbound connection. Connections that fail their upgrade are dropped
    // inside; this only fails when the listener is closed.
    virtual awaitable<std::tuple<error_code, connectionPtr>> asyncAccept() = 0;
    virtual void close() = 0;
};

using listenerPtr = std::shared_ptr<listener>;

class transport {
public:
    virtual ~transport() = default;
    virtual std::string_view name() const = 0;
    virtual bool canDial(const multiaddr& address) const = 0;
    virtual bool canListen(const multiaddr& address) const = 0;
    // Dials and upgrades. `address` holds no trailing /p2p component.
    virtual awaitable<std::tuple<error_code, connectionPtr>> asyncDial(multiaddr address,
                                                                       peerId expected) = 0;
    virtual result<listenerPtr> listen(const multiaddr& address) = 0;
};

using transportPtr = std::shared_ptr<transport>;

}  // namespace p2p
