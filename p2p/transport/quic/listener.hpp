#pragma once
// Accepts QUIC connections on one UDP socket. Closing the listener refuses new handshakes;
// connections already handed out stay up, and the socket stays open for them (and for dials
// that left from it) until the last one ends. Network thread only.

#include "p2p/core/transport.hpp"

#include <memory>

namespace p2p::quic {

class endpoint;

class quicListener final : public listener {
public:
    explicit quicListener(std::shared_ptr<endpoint> ep);
    ~quicListener() override;

    multiaddr address() const override;
    awaitable<std::tuple<error_code, connectionPtr>> asyncAccept() override;
    void close() override;

private:
    std::shared_ptr<endpoint> endpoint_;
    bool closed_ = false;
};

}  // namespace p2p::quic
