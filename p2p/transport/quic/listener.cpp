/*
 * Adapts an endpoint to the listener interface: construction starts listening, asyncAccept wraps
 * an established session as an inbound connection, and close or destruction stops listening.
 */
#include "p2p/transport/quic/listener.hpp"

#include "p2p/transport/quic/address.hpp"
#include "p2p/transport/quic/connection.hpp"
#include "p2p/transport/quic/endpoint.hpp"
#include "p2p/transport/quic/session.hpp"

namespace p2p::quic {

quicListener::quicListener(std::shared_ptr<endpoint> ep) : endpoint_(std::move(ep)) {
    endpoint_->startListening();
}

quicListener::~quicListener() {
    close();
}

multiaddr quicListener::address() const {
    return toQuicAddress(endpoint_->localEndpoint());
}

awaitable<std::tuple<error_code, connectionPtr>> quicListener::asyncAccept() {
    // The local copy keeps the endpoint alive across the wait. No member is touched afterwards, so
    // the listener may be destroyed meanwhile.
    auto ep = endpoint_;
    if (closed_) co_return std::tuple<error_code, connectionPtr>{asio::error::operation_aborted, nullptr};
    auto [ec, accepted] = co_await ep->asyncAccept();
    if (ec) co_return std::tuple<error_code, connectionPtr>{ec, nullptr};
    co_return std::tuple<error_code, connectionPtr>{
        error_code{}, std::make_shared<quicConnection>(std::move(accepted), direction::inbound)};
}

void quicListener::close() {
    if (closed_) return;
    closed_ = true;
    endpoint_->stopListening();
}

}  // namespace p2p::quic
