#pragma once
// The yamux muxerFactory: what the upgrader negotiates as "/yamux/1.0.0" and asks for a
// session over each secured connection.

#include "p2p/core/transport.hpp"
#include "p2p/muxer/yamux/session.hpp"

namespace p2p::yamux {

class muxer : public muxerFactory {
public:
    explicit muxer(config settings = {}) : config_(settings) {}

    std::string_view protocolId() const override { return yamux::protocolId; }
    std::shared_ptr<muxedSession> newSession(std::shared_ptr<secureConnection> conn, bool initiator) override;

private:
    config config_;
};

}  // namespace p2p::yamux
