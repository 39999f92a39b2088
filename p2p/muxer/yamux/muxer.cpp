/*
 * Starts a yamux session over a secured connection with the factory's stored settings.
 */
#include "p2p/muxer/yamux/muxer.hpp"

namespace p2p::yamux {

std::shared_ptr<muxedSession> muxer::newSession(std::shared_ptr<secureConnection> conn, bool initiator) {
    return session::create(std::move(conn), initiator, config_);
}

}  // namespace p2p::yamux
