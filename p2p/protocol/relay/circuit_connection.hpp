#pragma once
// A relayed connection before its upgrade: the HOP stream (at the dialling peer) or the
// STOP stream (at the called peer) after the relay answered OK, as a raw transport
// connection. The upgrader secures and multiplexes it like a TCP connection.
//
// Its remote address is the relay's address as this peer reaches it, then /p2p/<relay>
// and /p2p-circuit: that is how the host tells relayed connections from direct ones.

#include "p2p/core/connection.hpp"

namespace p2p::relay {

class circuitConnection : public rawConnection {
public:
    circuitConnection(std::shared_ptr<byteStream> stream, multiaddr local, multiaddr remote)
        : stream_(std::move(stream)), local_(std::move(local)), remote_(std::move(remote)) {}

    executor getExecutor() override { return stream_->getExecutor(); }
    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override {
        return stream_->asyncReadSome(buffer);
    }
    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override {
        return stream_->asyncWrite(buffer);
    }
    awaitable<error_code> asyncCloseWrite() override { return stream_->asyncCloseWrite(); }
    void close() override { stream_->close(); }

    multiaddr localAddress() const override { return local_; }
    multiaddr remoteAddress() const override { return remote_; }

private:
    std::shared_ptr<byteStream> stream_;
    multiaddr local_, remote_;
};

// `relayConnectionAddress` (the address of our connection to the relay) followed by
// /p2p/<relay>/p2p-circuit; an address that already ends in /p2p/<relay> gets only the
// circuit component.
multiaddr circuitAddress(const multiaddr& relayConnectionAddress, const peerId& relay);

}  // namespace p2p::relay
